/*
 * Models how the CLI reads a paste followed by Enter, for tests: what it would send, and what it
 * would act on instead. cli_reads_paste runs the stages in order: a scan of the raw bytes for
 * control bytes, a pass over each line for paths that may attach images, the hidden-character
 * drop, then checks on what is left. The drop and the JavaScript-style trim work on decoded code
 * points and encode the result back to UTF-8, while the path regexes run on the UTF-8 bytes.
 */
#include "support/cli_rules.hpp"

#include <array>
#include <regex>

#include "base/utf8.hpp"

namespace wm::test {

namespace {

// The characters the CLI treats as hidden beyond the controls (code point
// ranges as the CLI lists them).
constexpr std::array<std::array<char32_t, 2>, 20> kHidden{{
    {173, 173},     {847, 847},     {1564, 1564},     {4447, 4448},     {6068, 6069},
    {6155, 6159},   {8203, 8207},   {8234, 8238},     {8288, 8303},     {12644, 12644},
    {65024, 65039}, {65279, 65279}, {65440, 65440},   {65520, 65531},   {69759, 69759},
    {78896, 78911}, {94180, 94180}, {113824, 113827}, {119155, 119162}, {917504, 921599},
}};

// Below 160 every control counts except tab and line feed, so CR, VT and FF are hidden here and
// drop_hidden turns them into line feeds; 127 to 159 are all hidden. Above that come 8232, 8233
// and the table's inclusive ranges.
bool is_hidden(char32_t c) {
  if (c < 160) return (c < 32 && c != 9 && c != 10) || c >= 127;
  if (c == 8232 || c == 8233) return true;
  for (const auto& r : kHidden)
    if (c >= r[0] && c <= r[1]) return true;
  return false;
}

bool is_line_break(char32_t c) {
  return c == 10 || c == 11 || c == 12 || c == 13 || c == 133 || c == 8232 || c == 8233;
}

// JavaScript's String.prototype.trim: its white space and line terminators.
bool is_js_space(char32_t c) {
  return c == 9 || c == 10 || c == 11 || c == 12 || c == 13 || c == 32 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

std::u32string decode(std::string_view s) {
  // Invalid input is first made valid lossily, so decode_at only ever walks well-formed sequences.
  std::string valid = utf8::is_valid(s) ? std::string(s) : utf8::lossy(s);
  std::u32string out;
  for (std::size_t i = 0; i < valid.size();) out.push_back(utf8::decode_at(valid, i));
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) utf8::append(out, c);
  return out;
}

std::string js_trim(std::string_view s) {
  std::u32string u = decode(s);
  std::size_t b = 0, e = u.size();
  while (b < e && is_js_space(u[b])) ++b;
  while (e > b && is_js_space(u[e - 1])) --e;
  return encode(std::u32string_view(u).substr(b, e - b));
}

// The CLI's pasted-path rules, in its own expressions.
struct PathRules {
  // Cuts a line at a space followed by an optional quote and then a slash or a drive prefix such
  // as C:\, so several pasted paths become separate pieces.
  std::regex cut{R"( (?=["']?(?:\/|[A-Za-z]:\\)))"};
  std::regex plain{R"(^(?:\/(?!\/)[^ \r\\/]*(?:\\.[^ \r\\/]*)*\/|[A-Za-z]:\\|\\\\)[^\r]*$)"};
  std::regex quoted{R"(^(["'])(?:\/[^/\r]+\/|[A-Za-z]:\\|\\\\)[^\r]*\1$)"};
  std::regex unescaped_space{R"([^\\] )"};
  std::regex image{R"(\.(png|jpe?g|gif|webp)$)", std::regex::ECMAScript | std::regex::icase};
  std::regex escape{R"(\\(.))"};
};

const PathRules& rules() {
  static const PathRules r;
  return r;
}

std::string strip_quotes(const std::string& e) {
  // A lone quote character is both first and last, and yields an empty string.
  if (e.size() >= 1 &&
      ((e.front() == '"' && e.back() == '"') || (e.front() == '\'' && e.back() == '\''))) {
    return e.size() >= 2 ? e.substr(1, e.size() - 2) : std::string();
  }
  return e;
}

std::string remove_escapes(const std::string& e) {
  const std::string hold = "\x01DOUBLE_BACKSLASH\x01";
  std::string s;
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (e[i] == '\\' && i + 1 < e.size() && e[i + 1] == '\\') {
      s += hold;
      ++i;
    } else {
      s.push_back(e[i]);
    }
  }
  s = std::regex_replace(s, rules().escape, "$1");
  std::string out;
  for (std::size_t at = 0;;) {
    std::size_t next = s.find(hold, at);
    out += s.substr(at, next - at);
    if (next == std::string::npos) break;
    out.push_back('\\');
    at = next + hold.size();
  }
  return out;
}

std::string pasted_path(const std::string& piece) {
  return remove_escapes(strip_quotes(js_trim(piece)));
}

bool names_image(const std::string& piece) {
  return std::regex_search(pasted_path(piece), rules().image);
}

bool looks_like_path(const std::string& piece) {
  const std::string z = js_trim(piece);
  const auto& r = rules();
  // A quoted path passes as it is; an unquoted one may hold an unescaped space only when it names
  // an image.
  return std::regex_search(z, r.quoted) ||
         (std::regex_search(z, r.plain) &&
          (!std::regex_search(z, r.unescaped_space) || names_image(z)));
}

void read_pasted_line(const std::string& line, CliReading& out) {
  std::vector<std::string> pieces;
  // With -1 the iterator yields the text between cuts; blank pieces are skipped, kept ones stay
  // untrimmed.
  std::sregex_token_iterator it(line.begin(), line.end(), rules().cut, -1), end;
  for (; it != end; ++it)
    if (!js_trim(it->str()).empty()) pieces.push_back(it->str());
  // Several pieces attach nothing unless every one looks like a path; a single piece goes straight
  // to the image check.
  if (pieces.size() > 1) {
    for (const auto& p : pieces)
      if (!looks_like_path(p)) return;
  }
  for (const auto& p : pieces) {
    if (!names_image(p)) continue;
    std::string path = pasted_path(p);
    // Only slash-rooted paths attach; a drive-letter image path passes names_image yet adds
    // nothing.
    if (path.starts_with('/')) {
      out.acts.push_back("attaches " + path);
      out.images.push_back(path);
    }
  }
}

bool starts_mention(const std::u32string& t, std::size_t i) {
  if (i == 0) return true;
  char32_t b = t[i - 1];
  // A mention opens the text or follows white space or one of four full-width CJK punctuation
  // marks.
  return utf8::is_white_space(b) || b == U'。' || b == U'、' || b == U'？' || b == U'！';
}

// The drop on code points; `changed` counts what it dropped or replaced (a
// CR before a line feed goes without a notice).
std::u32string drop_hidden(const std::u32string& in, std::size_t& changed) {
  std::u32string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char32_t c = in[i];
    if (!is_hidden(c)) {
      out.push_back(c);
      continue;
    }
    // A CR right before LF goes silently, since the LF stays; any other hidden line break becomes
    // one LF and is counted. E.g. CR LF gives one LF with no count, a lone CR one LF and a count
    // of 1.
    const bool crlf = c == 13 && i + 1 < in.size() && in[i + 1] == 10;
    if (!crlf) ++changed;
    if (is_line_break(c) && !crlf) out.push_back(10);
  }
  return out;
}

}  // namespace

std::string cli_drop(std::string_view text) {
  std::size_t changed = 0;
  return encode(drop_hidden(decode(text), changed));
}

CliReading cli_reads_paste(std::string_view paste) {
  CliReading out;
  // Raw bytes, before decoding; CR counts as a control byte here, and at most one act is recorded.
  for (char c : paste) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\n' && c != '\t') || b == 0x7F) {
      out.acts.push_back("control byte in the paste");
      break;
    }
  }

  // The paste handler reads the lines as they came.
  const std::string whole(paste);
  for (std::size_t pos = 0;;) {
    std::size_t nl = whole.find('\n', pos);
    std::string line = whole.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    std::string lower;
    // A cheap prefilter: backslashes removed and ASCII lowercased, so `IMG.P\NG` still passes, and
    // ".jp" covers .jpg and .jpeg; the regexes decide for real.
    for (char c : line)
      if (c != '\\') lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    // No image extension (escapes aside), no image: the expressions are spared.
    if (lower.find(".png") != std::string::npos || lower.find(".jp") != std::string::npos ||
        lower.find(".gif") != std::string::npos || lower.find(".webp") != std::string::npos) {
      read_pasted_line(line, out);
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }

  std::size_t changed = 0;
  const std::u32string t = drop_hidden(decode(paste), changed);
  out.text = encode(t);
  if (changed > 0) out.acts.push_back("drops or replaces " + std::to_string(changed));

  // The command and shell checks look at the first non-space character; the exit words must make
  // up the whole trimmed text.
  std::size_t lead = 0;
  while (lead < t.size() && is_js_space(t[lead])) ++lead;
  std::size_t tail = t.size();
  while (tail > lead && is_js_space(t[tail - 1])) --tail;
  if (lead < t.size() && t[lead] == U'/') out.acts.push_back("runs a command");
  if (lead < t.size() && t[lead] == U'!') out.acts.push_back("enters shell mode");
  const std::u32string_view trimmed = std::u32string_view(t).substr(lead, tail - lead);
  for (std::u32string_view w : {U"exit", U"quit", U":q", U":q!", U":wq", U":wq!"})
    if (trimmed == w) out.acts.push_back("quits");
  // Each qualifying @ adds its own act, so two mentions give two entries.
  for (std::size_t i = 0; i < t.size(); ++i)
    if (t[i] == U'@' && starts_mention(t, i)) out.acts.push_back("reads a mention");
  // Checked on the untrimmed text: a backslash followed by a trailing space does not count.
  if (!t.empty() && t.back() == U'\\') out.acts.push_back("takes the Enter as a line break");
  return out;
}

bool only_escapes_added(std::string_view original, std::string_view pasted) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < pasted.size(); ++i) {
    if (j < original.size() && pasted[i] == original[j]) {
      ++j;
    } else if (pasted[i] == '\\') {
      continue;
    } else if (i + 1 == pasted.size() && pasted[i] == ' ' && i > 0 && pasted[i - 1] == '\\' &&
               j == original.size()) {
      continue;
    } else {
      return false;
    }
  }
  // An unmatched tail of `original` fails, so an empty paste matches only an empty original.
  return j == original.size();
}

}  // namespace wm::test
