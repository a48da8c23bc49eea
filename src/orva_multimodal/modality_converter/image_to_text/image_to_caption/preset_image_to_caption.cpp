/*
 * Turns a caption preset name into the parts a captioner needs: a prompt builder, an LM invoker
 * and an output formatter. One table, built on first use, ties each preset to its two prompts, a
 * fallback model ID and a formatter, and the full build and the prompt-only build find their row
 * through the same lookup. The full build completes the caller's keyword arguments before it
 * creates the invoker, so the model ID has to be settled and checked first. Formatters are shared
 * between results through the table.
 */
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/preset_image_to_caption.hpp"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "../../converter_support.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/retry.hpp"
#include "orva_inference/lm_invoker/build_lm_invoker.hpp"

namespace orva_multimodal::modality_converter::image_to_text::image_to_caption {

using orva_core::Json;
using orva_core::Kwargs;

// The prompts are exact to the character: their leading line break, indentation and the code fence the
// caption-list prompts open (and leave open) are what the models were tuned with.
const std::string_view DEFAULT_SYSTEM_PROMPT = R"PROMPT(
    <INSTRUCTIONS>
    Create {number_of_captions} captions in {language}.
    You will be given several images.
    The main image is the one that needs captions.
    The other images are used as context.
    Make sure every name or technical term remains in its original language in the context.

    <OUTPUT_FORMAT>
    Provide the captions in JSON format without any additions:
    ```
    {{
    "captions": [
        "<caption_1>",
        "<caption_2>",
        "<caption_3>",
        ...
    ]
    }}
    </OUTPUT_FORMAT>
    </INSTRUCTIONS>
)PROMPT";

// Same slots and reply shape as the default prompt, but the role of the images differs: the last
// keyframe is the one to caption and the earlier ones are context. Images therefore have to be
// supplied in chronological order for this text to be true.
const std::string_view KEYFRAME_CAPTIONING_SYSTEM_PROMPT = R"PROMPT(
    <INSTRUCTIONS>
    Create {number_of_captions} captions in {language}.
    You will be given a sequence of keyframes extracted from a video chunk.
    The main image is the last keyframe that needs captions.
    The other images are previous keyframes in chronological order and are used as context.
    Make sure every name or technical term remains in its original language in the context.

    <OUTPUT_FORMAT>
    Provide the captions in JSON format without any additions:
    ```
    {{
    "captions": [
        "<caption_1>",
        "<caption_2>",
        "<caption_3>",
        ...
    ]
    }}
    </OUTPUT_FORMAT>
    </INSTRUCTIONS>
)PROMPT";

// Three rows of the preset table share this text, so renaming a slot here affects the default,
// structured and keyframe presets together.
const std::string_view DEFAULT_USER_PROMPT = R"PROMPT(
    <INPUT_STRUCTURE>
    Title: {text_one_liner}
    Content: {text_context}
    Main Image Filename: {filename}
    Metadata: {media_metadata}
    Injected Domain Knowledge: {domain_knowledge}
    </INPUT_STRUCTURE>
)PROMPT";

// Its slots are the schema and the schema's description, not a caption count and a language, so
// the variables that fill the default system prompt do not fill this one.
const std::string_view STRUCTURED_CAPTION_SYSTEM_PROMPT = R"PROMPT(
    <ROLE>
    You are an expert visual analyst for structured image understanding and data extraction.
    </ROLE>

    <TASK>
    Analyze the Main Image and extract information according to the provided output schema.
    Additional images, if present, are Context and may be used only to clarify or confirm details.
    </TASK>

    <RULES>
    1. Populate EVERY field in the schema.
    2. Use only information visible in the Main Image or confirmed by Context images.
    3. If a field cannot be determined, output "N/A".
    4. Do NOT guess, infer, or hallucinate.
    5. Preserve original terminology, language, labels, and identifiers exactly as shown.
    6. Output a single, valid object that strictly follows the schema.
    7. Do not include any text outside the schema.
    </RULES>

    <OUTPUT_SCHEMA>
    {output_schema}
    </OUTPUT_SCHEMA>

    <SCHEMA_DESCRIPTION>
    {schema_description}
    </SCHEMA_DESCRIPTION>
)PROMPT";

const std::string_view PELKIN_ENG_SVLM_SYSTEM_PROMPT = "You are a helpful assistant";

// Holds no single-brace slot: unlike in DEFAULT_USER_PROMPT, a title, filename or domain knowledge
// has no place in this text.
const std::string_view PELKIN_ENG_SVLM_USER_PROMPT = R"PROMPT(
You are an expert maintenance document analyzer.
Analyze the provided image(s) and generate a structured YAML caption following this schema.

**INSTRUCTIONS:**
1. Carefully examine the image for any visual defects or abnormalities
2. Pay close attention to subtle differences (e.g., "1 mm" vs "2 mm", "Filter" vs "Tobacco Rod")

**OUTPUT YAML SCHEMA:**
image_type: <Document/Diagram/Machine Part/Defect/Other>
technical_info:
    machine_model: <machine model identifier>
    machine_component: <specific component name if identifiable>
    defect_type: <specific defect name if this is a defect image>
    defect_classification: <Critical/Major/Minor if defect present, otherwise None>
context: <document title>
)PROMPT";

const std::string_view PELKIN_ENG_SVLM_MODEL_ID =
    "openai-chat-completions/https://model-router.orva.example/api/v1:qwen/qwen-2.5-vl-7b-instruct";

namespace {

constexpr std::string_view kGeminiFlash = "google/gemini-2.5-flash";

// Returns null both for a name that matches no enumerator and for an enumerator without a table
// row, and leaves the error to row_of. The pointer stays valid after the return because it points
// into a static map that is const once built.
const PresetRow* find_row(std::string_view name) {
  const auto member = try_from_string<ImageCaptionPreset>(name);
  if (!member) return nullptr;
  const auto& table = PRESET_CONFIG();
  const auto it = table.find(*member);
  return it == table.end() ? nullptr : &it->second;
}

// A missing name and an empty one are both looked up as "default". Any other name is looked up as
// it stands: "foo", having no row, throws with "Invalid preset name: foo".
const PresetRow& row_of(const std::optional<std::string>& preset_name) {
  const std::string name = preset_name && !preset_name->empty() ? *preset_name : "default";
  const PresetRow* row = find_row(name);
  if (row == nullptr)
    throw orva_core::OptionValueError("Invalid preset name: " + (preset_name ? *preset_name : "None"));
  return *row;
}

}  // namespace

// The table is filled once, on the first call, and C++ makes concurrent first callers wait for
// that one initialization. Rows hold shared pointers, so builds from the same preset get the same
// formatter object, and state added to a formatter would be shared between them. A new enumerator
// needs a row here, otherwise find_row treats its name as unknown.
const std::map<ImageCaptionPreset, PresetRow>& PRESET_CONFIG() {
  static const std::map<ImageCaptionPreset, PresetRow> table = [] {
    using output_formatter::FreeTextCaptionOutputFormatter;
    using output_formatter::StructuredCaptionOutputFormatter;
    std::map<ImageCaptionPreset, PresetRow> t;
    t.emplace(ImageCaptionPreset::DEFAULT, PresetRow{DEFAULT_SYSTEM_PROMPT, DEFAULT_USER_PROMPT, kGeminiFlash,
                                                     std::make_shared<FreeTextCaptionOutputFormatter>()});
    t.emplace(ImageCaptionPreset::STRUCTURED,
              PresetRow{STRUCTURED_CAPTION_SYSTEM_PROMPT, DEFAULT_USER_PROMPT, kGeminiFlash,
                        std::make_shared<StructuredCaptionOutputFormatter>()});
    t.emplace(ImageCaptionPreset::PELKIN_ENG_SVLM,
              PresetRow{PELKIN_ENG_SVLM_SYSTEM_PROMPT, PELKIN_ENG_SVLM_USER_PROMPT, PELKIN_ENG_SVLM_MODEL_ID,
                        std::make_shared<StructuredCaptionOutputFormatter>()});
    t.emplace(ImageCaptionPreset::KEYFRAME_CAPTIONING,
              PresetRow{KEYFRAME_CAPTIONING_SYSTEM_PROMPT, DEFAULT_USER_PROMPT, kGeminiFlash,
                        std::make_shared<FreeTextCaptionOutputFormatter>()});
    return t;
  }();
  return table;
}

PresetComponents get_preset_image_to_caption(std::optional<std::string> preset_name, Kwargs* lm_invoker_kwargs,
                                             Kwargs* prompt_builder_kwargs) {
  // Looking up the row first means that an invalid name throws before either argument map is
  // touched.
  const PresetRow& row = row_of(preset_name);
  Kwargs own_invoker;
  Kwargs own_builder;
  // A non-empty caller map is bound by reference, so the defaults set below become visible to the
  // caller. A null or empty one is replaced by the local map, so an empty caller map stays empty.
  Kwargs& invoker = lm_invoker_kwargs != nullptr && !lm_invoker_kwargs->empty() ? *lm_invoker_kwargs : own_invoker;
  Kwargs& builder =
      prompt_builder_kwargs != nullptr && !prompt_builder_kwargs->empty() ? *prompt_builder_kwargs : own_builder;

  std::string_view model_source;  // the variable the model ID came from, if any
  // A model_id from the caller wins, and the environment variable is then not consulted, which
  // leaves model_source empty. It also stays empty when the variable is unset and the row's own ID
  // is the only default on offer.
  if (!invoker.contains("model_id")) {
    if (orva_core::env_value(DEFAULT_IMAGE_CAPTIONING_MODEL_ID_ENV)) model_source = DEFAULT_IMAGE_CAPTIONING_MODEL_ID_ENV;
    invoker.set("model_id", detail::preset_model_id(DEFAULT_IMAGE_CAPTIONING_MODEL_ID_ENV, row.model_id));
  }
  // Has to follow the step above, so that it sees the model_id the invoker will be built with,
  // whether the caller gave it or it was filled in.
  detail::check_preset_model_id(
      "Image caption preset", invoker, model_source,
      detail::debug_context(detail::FROM_PRESET, "configure", "image caption preset", "image", "unknown"));
  detail::add_default_retry_config(invoker);

  PresetComponents out;
  out.formatter = row.formatter;
  out.lm_invoker = orva_inference::build_lm_invoker(invoker);
  out.prompt_builder =
      orva_inference::PromptBuilder::create(std::string(row.system_prompt), std::string(row.user_prompt), builder);
  return out;
}

// Goes through the name so that both overloads share one path. This relies on to_string giving a
// spelling that try_from_string maps back to the same enumerator.
PresetComponents get_preset_image_to_caption(ImageCaptionPreset preset, Kwargs* lm_invoker_kwargs,
                                             Kwargs* prompt_builder_kwargs) {
  return get_preset_image_to_caption(std::string(to_string(preset)), lm_invoker_kwargs, prompt_builder_kwargs);
}

// Gives the preset's prompts alone: no invoker is built and no model ID or environment variable is
// read. Names follow the same rules as in the full build, including the fallback to "default".
std::shared_ptr<const orva_inference::PromptBuilder> create_preset_prompt_builder(
    std::optional<std::string> preset_name) {
  const PresetRow& row = row_of(preset_name);
  return std::make_shared<const orva_inference::PromptBuilder>(std::string(row.system_prompt),
                                                               std::string(row.user_prompt));
}

}  // namespace orva_multimodal::modality_converter::image_to_text::image_to_caption
