// tests/readme/readme_blocks.hpp: the fenced code blocks of a Markdown file, with the heading each stands
// under, and the shell words of a command line (quotes and backslash-newline continuations as sh reads
// them). Shared by the snippet generator (build time) and the README test (run time).
//   for (const auto& block : readme::read_blocks(text)) if (block.language == "cpp") ...
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace readme {

struct Block {
  std::string language;  // the word after the opening fence ("cpp", "sh", ...)
  std::string section;   // the last "## " heading above it ("" before any)
  std::string text;      // the lines between the fences, each ending in '\n'
  int line = 0;          // the line of the opening fence, from 1
};

inline std::vector<Block> read_blocks(std::string_view markdown) {
  std::vector<Block> blocks;
  std::string section;
  Block* open = nullptr;
  int number = 0;
  std::size_t start = 0;
  while (start < markdown.size()) {
    std::size_t end = markdown.find('\n', start);
    if (end == std::string_view::npos) end = markdown.size();
    const std::string_view line = markdown.substr(start, end - start);
    start = end + 1;
    ++number;
    if (open == nullptr) {
      if (line.starts_with("## ")) section = std::string(line.substr(3));
      if (line.starts_with("```")) {
        blocks.push_back({std::string(line.substr(3)), section, {}, number});
        open = &blocks.back();
      }
    } else if (line.starts_with("```")) {
      open = nullptr;
    } else {
      open->text.append(line).push_back('\n');
    }
  }
  return blocks;
}

// A name made of the lower-case letters and digits of `text`, other runs of characters turned into one '_'.
inline std::string slug(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// The commands of a shell block: its lines joined at a trailing backslash, each without a comment that
// follows the command, and lines that hold only a comment left out.
inline std::vector<std::string> commands_of(std::string_view block) {
  std::vector<std::string> commands;
  std::string current;
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    std::string line(block.substr(start, end - start));
    start = end + 1;
    // A comment starts at a '#' that follows white space outside quotes.
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '#' && (i == 0 || line[i - 1] == ' ')) {
        line.erase(i);
        break;
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    const bool continued = !line.empty() && line.back() == '\\';
    if (continued) line.pop_back();
    current += line;
    if (!continued) {
      if (current.find_first_not_of(' ') != std::string::npos) commands.push_back(current);
      current.clear();
    }
  }
  if (current.find_first_not_of(' ') != std::string::npos) commands.push_back(current);
  return commands;
}

// The words of a command as sh splits them: white space separates, quotes group and are removed.
inline std::vector<std::string> words_of(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (const char c : command) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word.push_back(c);
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

}  // namespace readme
