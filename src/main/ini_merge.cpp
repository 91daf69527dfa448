/*
 * Edits settings text as a list of lines. Merge splits the text, takes out the old managed block,
 * then walks the lines with the current section in hand: matching keys get their new value in
 * place, and keys a section lacks go in at its end. Updates whose section never turned up get new
 * sections at the bottom, and the new block goes in above the first header. Names are compared in
 * LowerTrim form, while kept lines retain their own spelling.
 */
#include "main/ini_merge.h"

#include <cctype>

namespace ini_merge {
namespace detail {

// A final line feed adds no empty line, so text that Merge wrote does not grow by one line on the
// next save.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    pos = nl + 1;
  }
  return lines;
}

std::string LowerTrim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string out(text.substr(b, e - b));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Empty for anything but a bare header: "[Display]" gives "display", while "[Display] # main"
// gives nothing, and Merge then treats that as an ordinary line of the section before it.
std::string SectionOf(std::string_view line) {
  std::string t = LowerTrim(line);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return t.substr(1, t.size() - 2);
  return {};
}

bool StopsTopLevel(std::string_view line) {
  std::string t = LowerTrim(line);
  return !t.empty() && t.front() == '[';
}

}  // namespace detail

namespace {

using detail::LowerTrim;
using detail::SectionOf;

bool IsBlankLine(const std::string& line) { return LowerTrim(line).empty(); }

void RemoveManagedBlock(std::vector<std::string>& lines) {
  const std::string begin = LowerTrim(kBlockBegin);
  const std::string end = LowerTrim(kBlockEnd);
  size_t b = 0;
  while (b < lines.size() && LowerTrim(lines[b]) != begin) ++b;
  if (b == lines.size()) return;
  size_t e = b + 1;
  while (e < lines.size() && LowerTrim(lines[e]) != end) ++e;
  // A begin marker with no end marker leaves the text as it is, since erasing to the end would
  // take the player's lines with it.
  if (e == lines.size()) return;
  lines.erase(lines.begin() + b, lines.begin() + e + 1);
  // Merge puts one blank line behind the block, so one goes with it; otherwise each save would
  // widen the gap.
  if (b < lines.size() && IsBlankLine(lines[b])) lines.erase(lines.begin() + b);
}

struct Pending {
  const SectionUpdate* update;
  std::string section;  // LowerTrim forms
  std::string key;
  bool written = false;
};

std::string UpdateLine(const Pending& p) { return p.update->key + " = " + p.update->value; }

void Flush(const std::string& section, std::vector<Pending>& pending,
           std::vector<std::string>& out) {
  if (section.empty()) return;
  for (Pending& p : pending) {
    if (!p.written && p.section == section) {
      out.push_back(UpdateLine(p));
      p.written = true;
    }
  }
}

}  // namespace

std::string Merge(std::string_view existing, const std::vector<SectionUpdate>& updates,
                  std::string_view block_text) {
  std::vector<std::string> lines = detail::SplitLines(existing);
  RemoveManagedBlock(lines);

  std::vector<Pending> pending;
  pending.reserve(updates.size());
  for (const SectionUpdate& u : updates) {
    pending.push_back({&u, LowerTrim(u.section), LowerTrim(u.key)});
  }

  std::vector<std::string> out;
  std::string section;
  for (const std::string& line : lines) {
    std::string header = SectionOf(line);
    if (!header.empty()) {
      // A blank line before the next header stays there: it is lifted off, the missing keys are
      // added, and it is put back, so new keys join their section's own lines.
      if (!section.empty() && !out.empty() && out.back().empty()) {
        out.pop_back();
        Flush(section, pending, out);
        out.emplace_back();
      } else {
        Flush(section, pending, out);
      }
      section = header;
      out.push_back(line);
      continue;
    }
    if (section.empty()) {
      out.push_back(line);
      continue;
    }
    std::string lt = LowerTrim(line);
    size_t eq = line.find('=');
    if (lt.empty() || lt.front() == '#' || lt.front() == ';' || eq == std::string::npos) {
      out.push_back(line);
      continue;
    }
    std::string key = LowerTrim(std::string_view(line).substr(0, eq));
    // Every line of the key is updated, not only the first: the reader takes
    // the last one, so a duplicate left behind would shadow the saved value.
    Pending* match = nullptr;
    for (Pending& p : pending) {
      if (p.section == section && p.key == key) {
        match = &p;
        break;
      }
    }
    if (match == nullptr) {
      out.push_back(line);
      continue;
    }
    // Keeps the player's indent and spelling up to the equals sign: "  Width=800" with the value
    // 1280 becomes "  Width= 1280". Whatever followed the sign is replaced, a trailing comment
    // included.
    out.push_back(line.substr(0, eq + 1) + " " + match->update->value);
    match->written = true;
  }
  Flush(section, pending, out);

  // What is still unwritten here belongs to sections the text lacks. The inner loop gathers the
  // updates of one such section under a single header.
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i].written) continue;
    if (!out.empty() && !out.back().empty()) out.emplace_back();
    out.push_back("[" + pending[i].update->section + "]");
    for (size_t j = i; j < pending.size(); ++j) {
      if (!pending[j].written && pending[j].section == pending[i].section) {
        out.push_back(UpdateLine(pending[j]));
        pending[j].written = true;
      }
    }
  }

  std::vector<std::string> block;
  for (const std::string& l : detail::SplitLines(block_text)) {
    if (!LowerTrim(l).empty()) block.push_back(l);
  }
  // An empty block writes no markers at all, so the old block is simply gone.
  if (!block.empty()) {
    block.insert(block.begin(), std::string(kBlockBegin));
    block.emplace_back(kBlockEnd);
    block.emplace_back();
    // Before the first line the kit's loader stops at, so it reads the block
    // as top-level keys: a header with a comment behind it counts too.
    size_t at = 0;
    while (at < out.size() && !detail::StopsTopLevel(out[at])) ++at;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
  }

  std::string text;
  for (const std::string& l : out) {
    text += l;
    text += '\n';
  }
  return text;
}

}  // namespace ini_merge
