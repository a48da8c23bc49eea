// generate_snippets README OUTPUT: writes the C++ blocks of README into one translation unit, each in a
// namespace named after the section it stands under (readme::captioning_an_image, with "_2" for a second
// block of the same section), so that the README test compiles them together and calls what they define.
// A block of declarations (functions, classes, aliases) goes into its namespace as it is; a block of
// statements becomes the body of the coroutine `orva_core::Task<void> run()`. #include lines are gathered
// at the top, ahead of the stand-ins the snippets leave to the reader (tests/readme/stand_ins.hpp). The list
// kSnippets names every namespace, so the test can check that it runs each one.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "readme_blocks.hpp"

namespace {

// The lines of `text` that begin at brace and parenthesis depth 0 (string literals and comments skipped).
std::vector<std::string> top_level_lines(const std::string& text) {
  std::vector<std::string> lines;
  int depth = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t first = line.find_first_not_of(' ');
    if (depth == 0 && first != std::string::npos && line.compare(first, 2, "//") != 0) {
      lines.push_back(line.substr(first));
    }
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quote != 0) {
        if (c == '\\') {
          ++i;
        } else if (c == quote) {
          quote = 0;
        }
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
        break;
      } else if (c == '{' || c == '(') {
        ++depth;
      } else if (c == '}' || c == ')') {
        --depth;
      }
    }
  }
  return lines;
}

// Whether every top-level line of a block starts a declaration.
bool is_declarations(const std::string& text) {
  static const char* const kStarts[] = {"#",       "using ",           "namespace ", "class ",
                                        "struct ", "orva_core::Task<", "int main(",  "}"};
  for (const auto& line : top_level_lines(text)) {
    bool declaration = false;
    for (const char* start : kStarts) declaration = declaration || line.starts_with(start);
    if (!declaration) return false;
  }
  return true;
}

// Every string literal that names a loopback address ("http://127.0.0.1:8000/v1") read through
// readme::stand_ins::address, which gives the test server standing in for it.
std::string with_addresses(std::string line) {
  const std::string marker = "\"http://127.0.0.1:";
  for (std::size_t at = line.find(marker); at != std::string::npos; at = line.find(marker, at)) {
    const std::size_t close = line.find('"', at + 1);
    if (close == std::string::npos) break;
    const std::string wrapped = "readme::stand_ins::address(" + line.substr(at, close + 1 - at) + ")";
    line.replace(at, close + 1 - at, wrapped);
    at += wrapped.size();
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: generate_snippets README OUTPUT\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string markdown((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    std::cerr << "cannot read " << argv[1] << '\n';
    return 1;
  }
  std::vector<std::string> includes;
  std::ostringstream bodies;
  std::vector<std::string> names;
  std::map<std::string, int> seen;
  for (const auto& block : readme::read_blocks(markdown)) {
    if (block.language != "cpp") continue;
    std::string name = readme::slug(block.section);
    if (const int n = ++seen[name]; n > 1) name += "_" + std::to_string(n);
    names.push_back(name);
    std::string body;
    std::istringstream lines(block.text);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with("#include")) {
        if (std::find(includes.begin(), includes.end(), line) == includes.end()) includes.push_back(line);
        body += '\n';  // keeps the line numbers of the block
      } else {
        body += with_addresses(line) + '\n';
      }
    }
    bodies << "\n// README line " << block.line << ", section \"" << block.section << "\"\n"
           << "namespace readme::" << name << " {\nusing namespace readme::stand_ins;\n";
    if (is_declarations(block.text)) {
      bodies << "#line " << block.line + 1 << " \"README.md\"\n" << body;
    } else {
      bodies << "orva_core::Task<void> run() {\n#line " << block.line + 1 << " \"README.md\"\n"
             << body << "  co_return;\n}\n";
    }
    bodies << "}  // namespace readme::" << name << '\n';
  }
  std::ostringstream out;
  out << "// Generated from README.md by tests/readme/generate_snippets.cpp; do not edit.\n";
  for (const auto& include : includes) out << include << '\n';
  out << "#include \"stand_ins.hpp\"\n"
      << bodies.str() << "\nnamespace readme {\nextern const std::vector<std::string> kSnippets{";
  for (std::size_t i = 0; i < names.size(); ++i) out << (i == 0 ? "" : ", ") << '"' << names[i] << '"';
  out << "};\n}  // namespace readme\n";
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out.str();
  return file.flush() ? 0 : 1;
}
