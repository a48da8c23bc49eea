// orva_inference/prompt_builder.hpp: system and user prompt templates with named placeholders.
//   PromptBuilder pb("You caption images in {language}.", "Give {{\"captions\": [...]}} for {filename}.");
//   pb.prompt_key_set();                         // {"filename", "language"}
//   auto msgs = pb.format({{"language", "en"}, {"filename", "cat.png"}}, {image});
// A placeholder is a name in single braces; "{{" and "}}" stand for one literal brace. Templates are
// parsed once, when the builder is made; a builder is immutable and safe to share between threads. It is
// an orva_core::Object, so it travels in Kwargs (kw.set_object("prompt_builder", pb)).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/object.hpp"
#include "orva_inference/schema/lm_output.hpp"

namespace orva_inference {

class PromptBuilder : public orva_core::Object {
 public:
  static constexpr std::string_view kClassName = "PromptBuilder";
  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  using KeySet = std::set<std::string, std::less<>>;

  // At least one template must be given. std::invalid_argument for a malformed template (a single "}",
  // an unclosed "{", a placeholder that is not a name) or key defaults that are not a mapping.
  PromptBuilder(std::optional<std::string> system_template, std::optional<std::string> user_template,
                orva_core::Json key_defaults = orva_core::Json::object());

  // From named options: "system_template", "user_template", "key_defaults". orva_core::TypeError for
  // an option the builder does not take.
  static std::shared_ptr<const PromptBuilder> from_kwargs(const orva_core::Kwargs& options);
  // Templates given by the caller, further options beside them (the preset form). A template option
  // repeated among `further` is an orva_core::TypeError, as is an option the builder does not take.
  static std::shared_ptr<const PromptBuilder> create(std::optional<std::string> system_template,
                                                     std::optional<std::string> user_template,
                                                     const orva_core::Kwargs& further);

  [[nodiscard]] const std::optional<std::string>& system_template() const noexcept { return system_template_; }
  [[nodiscard]] const std::optional<std::string>& user_template() const noexcept { return user_template_; }
  // The names the templates use.
  [[nodiscard]] const KeySet& prompt_key_set() const noexcept { return keys_; }
  // Default values of variables (a JSON object; empty when there are none).
  [[nodiscard]] const orva_core::Json& key_defaults() const noexcept { return key_defaults_; }

  // The rendered messages: a system message with the system text (when that is not empty), then a user
  // message with the user text (when not empty) followed by `extra_contents` in their order. Variables
  // come from `variables` (a JSON object), else from key_defaults(); texts are inserted as they are,
  // other values in their printed form. std::invalid_argument "Missing required keys: a, b" when a
  // variable has neither; variables the templates do not use are ignored.
  [[nodiscard]] std::vector<Message> format(const orva_core::Json& variables,
                                            std::vector<Attachment> extra_contents = {}) const;
  // The two texts alone (empty for an absent template), with the same rules.
  [[nodiscard]] std::pair<std::string, std::string> render(const orva_core::Json& variables) const;

 private:
  struct Template {
    // Literal text, or the name of a variable.
    std::vector<std::variant<std::string, std::size_t>> parts;  // size_t: index into names
    std::vector<std::string> names;
  };
  static Template parse(const std::string& text, const char* which);
  static std::string fill(const Template& t, const orva_core::Json& values);
  [[nodiscard]] orva_core::Json resolve(const orva_core::Json& variables) const;

  std::optional<std::string> system_template_;
  std::optional<std::string> user_template_;
  Template system_;
  Template user_;
  KeySet keys_;
  orva_core::Json key_defaults_;
};

}  // namespace orva_inference
