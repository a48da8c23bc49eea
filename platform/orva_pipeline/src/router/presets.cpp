/*
 * Holds the two fixed label tables of the image presets and hands out one of them by name. Callers
 * get a reference to a table that is built on first use and lives until the program ends, so they
 * may keep views of its texts.
 */
#include <stdexcept>
#include <string>

#include "orva_core/exceptions.hpp"
#include "orva_pipeline/router/router.hpp"

namespace orva_pipeline::router {

namespace {

// The local static is initialised once, even when several threads make the first call. Here the
// utterances carry the meaning, as they are what gets embedded, so a label has several wordings.
const std::vector<RouteSpec>& multimodal_routes() {
  // The order is visible outside: it becomes the order of valid_routes and settles ties in the
  // semantic router. Labels must stay unique, because record ids are made from them, and
  // general_image must remain, as it is the default route.
  static const std::vector<RouteSpec> routes{
      {"chart", {"chart", "bar chart", "line chart", "pie chart"}, "a chart"},
      {"data_visualization",
       {"data visualization", "infographic", "dashboard of graphs and figures"},
       "a data visualisation"},
      {"document", {"document", "scanned page of text", "letter, form or receipt"}, "a document"},
      {"engineering_drawing",
       {"engineering drawing", "technical blueprint", "CAD drawing with dimensions"},
       "an engineering drawing"},
      {"general_image", {"general image", "photograph", "a photo of people, places or things"}, "any other image"},
      {"grid_diagram", {"grid diagram", "grid of cells", "matrix diagram"}, "a grid diagram"},
      {"mechanical_part", {"mechanical part", "machine component", "gear, bolt or engine part"}, "a mechanical part"},
      {"presentation",
       {"presentation", "presentation slide", "slide with a title and bullet points"},
       "a presentation slide"},
      {"scientific_diagram",
       {"scientific diagram", "diagram of a biological or physical process"},
       "a scientific diagram"},
      {"scientific_figure",
       {"scientific figure", "figure from a research paper", "plot with axes and error bars"},
       "a scientific figure"},
      {"table", {"table", "table with rows and columns", "spreadsheet"}, "a table"},
      {"diagram", {"diagram", "flowchart", "process flow diagram with boxes and arrows"}, "a diagram or flowchart"},
      {"organization_chart", {"organization chart", "org chart", "company hierarchy chart"}, "an organisation chart"},
  };
  return routes;
}

// The descriptions matter here, since the language model is shown them beside the labels. Labels
// are not interchangeable between the tables: this one has organizational_chart and
// engineering_diagram, the other organization_chart and engineering_drawing.
const std::vector<RouteSpec>& domain_specific_routes() {
  static const std::vector<RouteSpec> routes{
      {"general_image", {"general image"}, "a photograph or any image that fits no other label"},
      {"engineering_diagram", {"engineering diagram"}, "an engineering diagram, technical drawing or blueprint"},
      {"healthcare_x_ray", {"healthcare x ray"}, "a medical X-ray image"},
      {"healthcare_mri_ct_scan", {"healthcare mri ct scan"}, "a medical MRI or CT scan"},
      {"diagram", {"diagram"}, "a flowchart or a diagram of boxes and arrows"},
      {"organizational_chart", {"organizational chart"}, "an organisation chart (a hierarchy of people or units)"},
  };
  return routes;
}

}  // namespace

// The modality is checked first, so a call with both arguments wrong reports the modality. Names
// are compared exactly, including case.
const std::vector<RouteSpec>& preset_routes(std::string_view modality, std::string_view preset_name) {
  if (modality != "image") {
    throw orva_core::OptionValueError("The router presets are for the modality 'image', not '" + std::string(modality) +
                                      "'.");
  }
  if (preset_name == "multimodal") return multimodal_routes();
  if (preset_name == "domain_specific") return domain_specific_routes();
  throw orva_core::OptionValueError("Unknown router preset '" + std::string(preset_name) +
                                    "': use 'multimodal' or 'domain_specific'.");
}

}  // namespace orva_pipeline::router
