/*
 * Assembles the default parts of a video captioner: an LM invoker, a prompt builder holding the
 * two prompts below, and a frame-sampling transform where GStreamer can be used. The caller's
 * options are copied first, then the model ID is settled and checked, then the config is
 * completed, and only then are the parts built. The copies keep the caller's maps unchanged, with
 * one exception: a config supplied by the caller is written back with the output transformer
 * filled in.
 */
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/preset_video_to_caption.hpp"

#include <cstdlib>
#include <utility>

#include "../../converter_support.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/retry.hpp"
#include "orva_inference/lm_invoker/build_lm_invoker.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/media_toolkit/processor/frame_sampling_processor/gst_backend.hpp"

namespace orva_multimodal::modality_converter::video_to_text::video_to_caption {

using orva_core::Json;
using orva_core::Kwargs;

// Exact to the character: the leading and trailing line feeds, the doubled braces of the JSON example.
const std::string_view DEFAULT_SYSTEM_PROMPT = R"PROMPT(
<INSTRUCTIONS>
You are a chatbot that analyzes short videos and generates captions based on the video frames and speech.
Your task is to:

- Break the video into coherent **event segments**.
- Produce a short **video summary** in {language} describing the overall video content.
- For each event segment, produce {number_of_captions} captions in {language} (each caption describes a specific sub-moment within that segment).
- For each caption also include a **keyframes** entry containing the `keyframe` that points to the time of the representative frame for that caption. The caption metadata for single range time can contains multiple keyframes, and you must specify all of it.

The video may contain several events. Each event can include multiple actions, scenes, people, or objects. Use both the speech content and the visual context to create accurate and descriptive captions. Speech content should be rewritten into natural, fluent {language} and blended into the description of the scene.

Describe what happens in each event segment in **narrative style** and **third-person point of view**. Mention what is visible on screen, such as actions, appearance, clothing, objects, and environment. If someone speaks but is not visible, describe it as narration or background voice.

Ensure each event segment is distinct and covers a continuous action or topic. **Do not** create events or captions beyond what is shown or heard. **Do not** include conclusions or summaries at the end.

<OUTPUT_FORMAT>
```json
{{
  "video_summary": "Ringkasan singkat video",
  "segments": [
    {{
      "start_time": 0.01,
      "end_time": 0.12,
      "transcripts": [
        {{
          "text": "string (Full text of the spoken dialogue during the segment.)",
          "start_time": 0.02,
          "end_time": 0.03,
          "lang_id": "id"
        }},
        {{
          "text": "string (Full text of the spoken dialogue during the segment.)",
          "start_time": 0.05,
          "end_time": 0.08,
          "lang_id": "id"
        }}
       ],
      "keyframes": [
        {{
          "caption": "keyframe caption",
          "time_offset": 0.02
        }},
        {{
          "caption": "keyframe caption",
          "time_offset": 0.05
        }}
      ]
    }},
    {{
      "start_time": 0.13,
      "end_time": 0.25,
      "transcripts": [...],
      "keyframes": [
        {{
          "caption": "keyframe caption",
          "time_offset": 0.15
        }}
      ]
    }}
  ]
}}
</OUTPUT_FORMAT>
</INSTRUCTIONS>
)PROMPT";

// Each brace here is single and so marks a slot to fill, unlike the doubled ones around the JSON
// example above. Renaming a slot means renaming the value supplied for it as well.
const std::string_view DEFAULT_USER_PROMPT = R"PROMPT(
<INPUT_STRUCTURE>
Title: {text_one_liner}
Content: {text_context}
Main Video Filename: {filename}
Metadata: {media_metadata}
Injected Domain Knowledge: {domain_knowledge}
</INPUT_STRUCTURE>
)PROMPT";

namespace {

// Tells a usable option from one that is as good as absent. Null, "", {} and [] count as absent,
// while numbers and booleans count as given, so 0 and false both return true.
bool non_empty(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string() || value.is_object() || value.is_array()) return !value.empty();
  return true;
}

}  // namespace

// Either kwargs pointer may be null, which means no options of that kind. A missing preset name is
// read as "default", the one name accepted.
VideoCaptionPresetComponents get_preset_video_to_caption(std::optional<std::string> preset_name,
                                                         Kwargs* lm_invoker_kwargs,
                                                         const Kwargs* prompt_builder_kwargs) {
  const std::string name = preset_name.value_or("default");
  Kwargs invoker = lm_invoker_kwargs != nullptr ? *lm_invoker_kwargs : Kwargs{};
  const Kwargs builder = prompt_builder_kwargs != nullptr ? *prompt_builder_kwargs : Kwargs{};

  std::string_view model_source;  // the variable the model ID came from, if any
  // A caller's model ID is kept only if it is a non-empty JSON value. One that is missing, null,
  // "" or held as an object is replaced by the preset's choice, made from the environment variable
  // and the built-in default.
  if (!(invoker.contains("model_id") && !invoker.is_object("model_id") && non_empty(invoker.json("model_id")))) {
    if (orva_core::env_value(DEFAULT_VIDEO_CAPTIONING_MODEL_ID_ENV)) model_source = DEFAULT_VIDEO_CAPTIONING_MODEL_ID_ENV;
    invoker.set("model_id",
                detail::preset_model_id(DEFAULT_VIDEO_CAPTIONING_MODEL_ID_ENV, DEFAULT_VIDEO_CAPTIONING_MODEL));
  }
  // Runs on caller-supplied and preset IDs alike, and before anything is built. The source stays
  // empty unless the ID was looked up while the environment variable was set.
  detail::check_preset_model_id(
      "Video caption preset", invoker, model_source,
      detail::debug_context(detail::FROM_PRESET, "configure", "video caption preset", "video", "unknown"));

  // The caller's own configuration is used (and filled) in place; otherwise a 60-second retry setting.
  const bool caller_config =
      invoker.contains("config") && (invoker.is_object("config") || non_empty(invoker.json("config")));
  // A working copy: changes made to it take effect only once it is set back into the invoker
  // options below.
  Json config;
  if (caller_config) {
    // The transformer is stored as a key of the config, so a config such as "fast" or 3 cannot
    // take it and is rejected. Null, "" and {} never get here, since they count as no config and
    // receive the default.
    if (invoker.is_object("config") || !invoker.json("config").is_object()) {
      throw orva_core::TypeError("'config' does not support item assignment");
    }
    config = invoker.json("config");
  } else {
    // Puts a fresh object in place of a missing, null or empty config, so that the retry setting
    // has something to be added to.
    invoker.set("config", Json::object());
    detail::add_default_retry_config(invoker, {.timeout = 60.0});
    config = invoker.json("config");
  }
  // The transformer moves from a top-level option into the config, and popping it keeps it from
  // being passed twice. It overwrites a value already in the config: with {"output_transformer":
  // "x"} and no top-level option, the result is "json".
  Json transformer = "json";
  if (auto given = invoker.pop("output_transformer")) {
    if (const auto* value = std::get_if<Json>(&*given); value != nullptr && !value->is_null()) transformer = *value;
  }
  config["output_transformer"] = transformer;
  // Must come before the move below, which empties the local config. Only the config is written
  // back; a top-level output_transformer stays in the caller's map, so a second call with that map
  // gives the same config.
  if (caller_config && lm_invoker_kwargs != nullptr) lm_invoker_kwargs->set("config", config);
  invoker.set("config", std::move(config));

  // Checked after the model ID and the config, so a mistake in either of those is reported ahead
  // of an unknown name.
  if (name != "default") {
    throw exceptions::ComponentConfigError({.component = "Video caption preset factory",
                                            .parameter = "preset_name",
                                            .next_step = "Use \"default\".",
                                            .debug_info = Json{{"stage", "configure"}, {"modality", "video"}}});
  }
  VideoCaptionPresetComponents out;
  out.lm_invoker = orva_inference::build_lm_invoker(invoker);
  out.prompt_builder = orva_inference::PromptBuilder::create(std::string(DEFAULT_SYSTEM_PROMPT),
                                                             std::string(DEFAULT_USER_PROMPT), builder);
  // Without GStreamer the transform is left as it was initialised, and the captioner is still
  // built.
  if (media_toolkit::processor::backends::gst_available()) {
    using media_toolkit::processor::frame_sampling_processor::GstFrameSamplingProcessor;
    out.transform = Transforms{GstFrameSamplingProcessor::create(Json(1))};
  }
  return out;
}

}  // namespace orva_multimodal::modality_converter::video_to_text::video_to_caption
