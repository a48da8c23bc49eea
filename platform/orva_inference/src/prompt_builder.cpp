/*
 * Turns text templates with {name} placeholders into the messages of a model request. Each
 * template is parsed once, at construction, into literal pieces and indexes into a list of names,
 * so a malformed template fails there and not at a request. At a request, format calls render,
 * which resolves a value for every placeholder of both templates before fill joins the pieces.
 * These steps are const and work on locals, so they leave the builder unchanged.
 */
#include "orva_inference/prompt_builder.hpp"

#include <stdexcept>

#include "orva_core/exceptions.hpp"
#include "orva_core/text_format.hpp"

namespace orva_inference {

namespace {

bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}

// The whole string must be an ASCII identifier: "user_1" passes, "1st" and "a-b" do not. The empty
// check comes first because front() on an empty view is undefined.
bool is_name(std::string_view s) {
  if (s.empty() || !is_name_start(s.front())) return false;
  for (char c : s) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

// from_kwargs refuses a key outside this list. build_lm_request_processor tests for the same keys
// by name, so an option added here must be added there too before that function accepts it.
constexpr std::string_view kOptions[] = {"system_template", "user_template", "key_defaults"};

bool is_known_option(std::string_view key) {
  for (auto k : kOptions) {
    if (k == key) return true;
  }
  return false;
}

// A missing key and a JSON null both mean no template, while an empty string is kept as a template
// that renders to nothing.
std::optional<std::string> optional_text_option(const orva_core::Kwargs& kw, std::string_view key) {
  if (!kw.contains(key)) return std::nullopt;
  if (kw.is_object(key)) throw orva_core::TypeError("PromptBuilder option '" + std::string(key) + "' must be text.");
  const auto& v = kw.json(key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw orva_core::TypeError("PromptBuilder option '" + std::string(key) + "' must be text.");
  return v.get<std::string>();
}

}  // namespace

PromptBuilder::PromptBuilder(std::optional<std::string> system_template, std::optional<std::string> user_template,
                             orva_core::Json key_defaults)
    : system_template_(std::move(system_template)),
      user_template_(std::move(user_template)),
      key_defaults_(key_defaults.is_null() ? orva_core::Json::object() : std::move(key_defaults)) {
  // Tests presence, not content: an empty string counts as a template.
  if (!system_template_ && !user_template_) {
    throw orva_core::OptionValueError("A prompt builder needs a system template or a user template.");
  }
  if (!key_defaults_.is_object()) throw orva_core::OptionValueError("Prompt key defaults must be a mapping.");
  if (system_template_) system_ = parse(*system_template_, "system");
  if (user_template_) user_ = parse(*user_template_, "user");
  // The names of both templates are merged so that resolve can check them in one go. An absent
  // template contributes none.
  keys_.insert(system_.names.begin(), system_.names.end());
  keys_.insert(user_.names.begin(), user_.names.end());
}

std::shared_ptr<const PromptBuilder> PromptBuilder::from_kwargs(const orva_core::Kwargs& options) {
  for (const auto& key : options.keys()) {
    if (!is_known_option(key)) {
      throw orva_core::TypeError("PromptBuilder got an unexpected keyword argument '" + key + "'");
    }
  }
  // A missing option becomes an empty mapping. A JSON value of another kind, such as a list,
  // passes through here and is refused by the constructor, which also turns null into an empty
  // mapping.
  orva_core::Json defaults = options.contains("key_defaults") && !options.is_object("key_defaults")
                                 ? options.json("key_defaults")
                                 : orva_core::Json::object();
  if (options.is_object("key_defaults"))
    throw orva_core::TypeError("PromptBuilder option 'key_defaults' must be a mapping.");
  return std::make_shared<const PromptBuilder>(optional_text_option(options, "system_template"),
                                               optional_text_option(options, "user_template"), std::move(defaults));
}

std::shared_ptr<const PromptBuilder> PromptBuilder::create(std::optional<std::string> system_template,
                                                           std::optional<std::string> user_template,
                                                           const orva_core::Kwargs& further) {
  // Presence alone is refused, even with a null value, because the set calls below would otherwise
  // replace the caller's entry silently.
  for (const char* key : {"system_template", "user_template"}) {
    if (further.contains(key)) {
      throw orva_core::TypeError(std::string("PromptBuilder got multiple values for keyword argument '") + key + "'");
    }
  }
  orva_core::Kwargs all = further;
  // An absent template is stored as null, which optional_text_option reads back as no template.
  all.set("system_template", system_template ? orva_core::Json(*system_template) : orva_core::Json(nullptr));
  all.set("user_template", user_template ? orva_core::Json(*user_template) : orva_core::Json(nullptr));
  return from_kwargs(all);
}

// Collects literal text and cuts it at each placeholder. "Hi {name}, {{x}} {name}" gives the parts
// "Hi ", 0, ", {x} ", 0 and the single name "name". Braces pair from the left, so "{{{a}}}" is a
// literal brace, the placeholder a and a literal closing brace.
PromptBuilder::Template PromptBuilder::parse(const std::string& text, const char* which) {
  Template t;
  std::string literal;
  const auto flush = [&] {
    if (!literal.empty()) t.parts.emplace_back(std::move(literal));
    // A moved-from string has an unspecified value, so it is cleared before the next literal is
    // collected.
    literal.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{') {
      if (i + 1 < text.size() && text[i + 1] == '{') {
        literal += '{';
        ++i;
        continue;
      }
      const auto close = text.find('}', i + 1);
      if (close == std::string::npos) {
        throw orva_core::OptionValueError(std::string("The ") + which +
                                          " prompt template has a '{' that is never closed.");
      }
      const std::string name = text.substr(i + 1, close - i - 1);
      if (!is_name(name)) {
        throw orva_core::OptionValueError(std::string("The ") + which +
                                          " prompt template has a placeholder that is not a variable name; write "
                                          "literal braces as '{{' and '}}'.");
      }
      flush();
      // A repeated name reuses its first index, which keeps the names free of duplicates.
      std::size_t index = 0;
      while (index < t.names.size() && t.names[index] != name) ++index;
      if (index == t.names.size()) t.names.push_back(name);
      t.parts.emplace_back(index);
      // The loop's own increment then steps past the closing brace, which would otherwise be
      // refused as a single '}'.
      i = close;
    } else if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        literal += '}';
        ++i;
        continue;
      }
      throw orva_core::OptionValueError(std::string("The ") + which + " prompt template has a single '}'.");
    } else {
      literal += c;
    }
  }
  flush();
  return t;
}

// Values are inserted as they are and not parsed again, so braces inside a value come out
// unchanged. The mapping must hold every name of the template, as the result of resolve does,
// because at() throws for a missing key.
std::string PromptBuilder::fill(const Template& t, const orva_core::Json& values) {
  std::string out;
  for (const auto& part : t.parts) {
    if (const auto* lit = std::get_if<std::string>(&part)) {
      out += *lit;
    } else {
      out += orva_core::py_str(values.at(t.names[std::get<std::size_t>(part)]));
    }
  }
  return out;
}

// The caller's value wins over the default, even when it is null, because only presence is tested.
// Variables that no template names are ignored. With defaults a=1, b=2 and variables b=3, c=4,
// templates using a and b get a=1 and b=3.
orva_core::Json PromptBuilder::resolve(const orva_core::Json& variables) const {
  if (!variables.is_null() && !variables.is_object())
    throw orva_core::OptionValueError("Prompt variables must be a mapping.");
  orva_core::Json values = orva_core::Json::object();
  std::vector<std::string> missing;
  for (const auto& key : keys_) {
    if (variables.is_object() && variables.contains(key)) {
      values[key] = variables[key];
    } else if (key_defaults_.contains(key)) {
      values[key] = key_defaults_[key];
    } else {
      // Collected rather than thrown at once, so that one error lists all the missing keys.
      missing.push_back(key);
    }
  }
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    throw orva_core::OptionValueError("Missing required keys: " + list);
  }
  return values;
}

// Both templates draw on one resolved set, so a key missing for either fails the call before any
// text is built.
std::pair<std::string, std::string> PromptBuilder::render(const orva_core::Json& variables) const {
  const auto values = resolve(variables);
  return {system_template_ ? fill(system_, values) : std::string(),
          user_template_ ? fill(user_, values) : std::string()};
}

// Empty text adds no message or content, whether its template was absent or rendered to nothing.
// The user text comes before the extra contents in the same message. With no text and no extras
// the result is an empty list.
std::vector<Message> PromptBuilder::format(const orva_core::Json& variables,
                                           std::vector<MessageContent> extra_contents) const {
  auto [system_text, user_text] = render(variables);
  std::vector<Message> messages;
  if (!system_text.empty()) messages.push_back(Message{MessageRole::SYSTEM, {std::move(system_text)}});
  Message user{MessageRole::USER, {}};
  if (!user_text.empty()) user.contents.emplace_back(std::move(user_text));
  for (auto& a : extra_contents) user.contents.emplace_back(std::move(a));
  if (!user.contents.empty()) messages.push_back(std::move(user));
  return messages;
}

std::string_view to_string(MessageRole role) noexcept {
  switch (role) {
    case MessageRole::SYSTEM:
      return "system";
    case MessageRole::USER:
      return "user";
    case MessageRole::ASSISTANT:
      return "assistant";
  }
  // Reached by a value that matches no case, such as an integer cast to the enum.
  return "user";
}

}  // namespace orva_inference
