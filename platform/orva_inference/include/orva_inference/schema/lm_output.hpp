// orva_inference/schema/lm_output.hpp: prompt messages and the reply of a language-model request.
//   Message m{MessageRole::USER, {std::string("Describe this image."), attachment}};
//   LMOutput out = co_await processor.process(vars);
//   out.text;                 // the generated text
//   out.structured_output;    // the reply parsed under the response schema (a JSON object), or null
//   out.finish_details;       // {"finish_reason": "STOP", ...} or null
#pragma once

#include <any>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orva_core/json.hpp"
#include "orva_inference/schema/attachment.hpp"

namespace orva_inference {

enum class MessageRole { SYSTEM, USER, ASSISTANT };

// "system", "user", "assistant".
std::string_view to_string(MessageRole role) noexcept;

// One item of a message: text, or an attachment (media or a document).
using MessageContent = std::variant<std::string, Attachment>;

struct Message {
  MessageRole role = MessageRole::USER;
  std::vector<MessageContent> contents;
};

// One output item of a reply: its kind ("text" or "structured") and its content (a text, or a JSON value).
struct LMOutputItem {
  std::string type = "text";
  orva_core::Json output;
};

// The reply of one language-model request.
struct LMOutput {
  // The generated text (empty when the provider blocked the reply; see finish_details).
  std::string text;
  // The reply parsed under the configured response schema (a JSON object) or by the "json" output
  // transformer; null when neither applies or the reply was blocked.
  orva_core::Json structured_output;
  // The record the response schema's validator made of structured_output, when it has one.
  std::any structured_record;
  // The output items, in order: the text, or the structured value.
  std::vector<LMOutputItem> outputs;
  // "finish_reason" (the provider's own value: "STOP", "SAFETY", "stop", "content_filter", ...), and
  // where given "block_reason" and "safety_ratings"; null when the provider named none.
  orva_core::Json finish_details;
  // With output_analytics: {"input_tokens", "output_tokens"} and the duration of the call in seconds.
  orva_core::Json token_usage;
  std::optional<double> duration;
};

}  // namespace orva_inference
