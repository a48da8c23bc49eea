#include "orva_multimodal/utils/redaction.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "../utils/detail/pcre.hpp"
#include "orva_core/handles/pcre2.hpp"
#include "orva_core/text.hpp"
#include "orva_core/url.hpp"

namespace orva_multimodal::utils {

namespace {

constexpr std::string_view kMarker = "[REDACTED]";
constexpr std::string_view kBearerReplacement = "Bearer [REDACTED]";
constexpr std::string_view kUrlTail = "/[REDACTED]";
constexpr std::string_view kPathMarker = "[PATH]";
constexpr std::string_view kTruncated = "\xE2\x80\xA6[TRUNCATED]";

// PCRE2's \s under UCP is the Z property plus the ASCII controls; U+0085 (NEL) is Unicode white space
// too, so every whitespace class below names it explicitly.
//
// Secret key names. A quoted key may carry any prefix (`"client_secret"`, `'x-api-key'`, `"id_token"`);
// an unquoted one needs none, since the name may end a longer word (`AWS_SECRET_ACCESS_KEY=`, and so
// "token" covers "access_token"). "key" is a secret name after a known prefix only: the keys of APIs,
// clouds and services (`api_key`, `AccountKey=`, `cloudant_key`, `ibm_iam_key`); "pass" and "pw" end a
// longer name (`db_pass`, `cl-pw`). Those prefixes are checked behind the name, so that every match
// starts with one of a few letters, which keeps the scan fast.
#define ORVA_KEY_PREFIXES(X)                                                                                           \
  X("api")                                                                                                             \
  X("access")                                                                                                          \
  X("secret")                                                                                                          \
  X("private") X("priv") X("account") X("auth") X("service") X("client") X("db") X("database") X("encryption")         \
      X("signing") X("master") X("hmac") X("iam") X("ibm") X("cos") X("cloud") X("cloudant") X("clou") X("cl") X("sl") \
          X("softlayer") X("arti") X("artif") X("artifactory") X("jfrog")
#define ORVA_KEY_SPELLINGS(prefix) prefix "key|" prefix "_key|" prefix "-key|"
#define ORVA_SECRET_KEYS \
  "(?:key(?<=" ORVA_KEY_PREFIXES(ORVA_KEY_SPELLINGS) "api_key)|token|p(?:ass(?:word|wd|phrase)|wd)|"           \
  "p(?:ass|w)(?<=[_.-]pass|[_.-]pw)|secret|authorization|credentials?|cookie|auth)"
// Before a quoted value a password, secret or API key name may also go on (`password_super_secure = "..."`,
// `apikey_myservice: "..."`).
#define ORVA_SECRET_STEMS "(?:password|passwd|secret|api_?key)"
#define ORVA_QUOTED_SECRET_KEYS "(?:" ORVA_SECRET_KEYS "|" ORVA_SECRET_STEMS "\\w+)"
// Group 1: the key's quote (or nothing); group 2: the key name, with its prefix when quoted. A quoted name
// may be a subscript (`config['password']`, `os.environ["API_KEY"]`), and so may a symbol
// (`settings[:secret_key]`); a bare name may be declared with its type (`var apikey string`).
#define ORVA_SECRET_KEY_GROUPS(keys)                                                                           \
  "(?|(['\"])([\\w.-]*?" keys ")\\1(?:[ \\t]*+\\])?|()(" keys ")(?:[ \\t]++string\\b)?|()(?<=\\[)(:\\w*?" keys \
  ")[ \\t]*+\\])"
// The secret names of the further forms: password, secret, token, credential and auth names, and keys
// after a known prefix, written with "-", "_" or nothing between (`api-key`, `ApiKey`, `sl_key`).
#define ORVA_FORM_KEYS                                             \
  "(?:pass(?:word|wd|phrase)?|pwd|secret|token|credentials?|auth|" \
  "(?:api|access|secret|private|client|sl|softlayer|arti|artifactory|jfrog)[-_]?key)"
// The secret names that end an identifier of code (`db_password`, `apiKey`, `authToken`).
#define ORVA_CODE_KEYS \
  "(?:password|passwd|passphrase|pwd|secret|token|credentials?|auth|(?:api|access|secret|private|client)_?key)"
// What a double-quoted literal of code holds after its opening quote, to the closing one: not a value
// masked already; an escaped quote does not end it.
#define ORVA_CODE_LITERAL R"re((?!\[REDACTED\]")(?:[^"\\\n]|\\[^\n])+)re"
// An unquoted value that holds a letter and a digit (words and numbers stay), not one masked already.
#define ORVA_FORM_VALUE R"re((?=[^\s\x{85}'",;]*[0-9])(?=[^\s\x{85}'",;]*[a-z])(?![\[=:"'-])[^\s\x{85}'",;])re"
// The separator: ":" or "=", or the assignments and comparisons of code ("==", "!=", "=>", ":=").
// Atomic, so that "==" is never read as "=" followed by a value "=".
#define ORVA_SECRET_SEPARATOR R"re((?>[\s\x{85}]*+(?:===?|!==?|:=|=>|[:=])[\s\x{85}]*+))re"
// What may stand between the separator and the quote of a literal: the "@" of an Objective-C or C# literal
// (`password = @"..."`) or a Java string built from one (`secret = new String("...")`).
#define ORVA_LITERAL_OPENER R"re((?:@|new[ \t]++String[ \t]*+\([ \t]*+))re"
// A template literal of one line, backticks kept (`` let secret = `...` ``).
#define ORVA_BACKTICK_LITERAL R"re(`(?:[^`\\\n]++|\\[^\n])*+`)re"

constexpr const char* kPatternTexts[] = {
    // PEM private key blocks, to their end line (or the end of the text when it is missing).
    R"re(-----BEGIN ((?:[A-Z0-9]+ )*)PRIVATE KEY-----(?:[\s\S]*?(-----END \1PRIVATE KEY-----)|[\s\S]*+))re",
    // Authorization values: "Basic" and "Token" credentials after an authorization key (group 1 the key
    // and separator, group 2 the scheme), and Bearer credentials anywhere. A quote ends the credential.
    // "Bearer" before a token name and a separator (`Bearer token: <value>`) leaves the name and its value
    // to the secret assignment rules, which mask the value.
    R"re((?i)(authorization['"]?[\s\x{85}]*[:=][\s\x{85}]*['"]?)(Basic|Token)[\s\x{85}]+[^\s\x{85},;'"]+)re"
    R"re(|\bBearer[\s\x{85}]+(?![\w.-]*token[\s\x{85}]*[:=])[^\s\x{85},;'"]+)re",
    // Quoted secret assignments (also a name, blanks and a double-quoted value: `secret "..."`). A value
    // whose quote is escaped inside it runs to the first unescaped quote; only when the line has none does
    // the value end at the first quote of its kind. What opens a literal before the value's quote (an "@",
    // `new String(`) goes with the separator; a template literal keeps its backticks.
    "(?i)" ORVA_SECRET_KEY_GROUPS(
        ORVA_QUOTED_SECRET_KEYS) "(" ORVA_SECRET_SEPARATOR ORVA_LITERAL_OPENER R"re(?|[ \t]++(?=")))re"
                                 R"re((?|(")((?:[^"\\\n]++|\\[^\n])*+)"|(')((?:[^'\\\n]++|\\[^\n])*+)')re"
                                 R"re(|(`)((?:[^`\\\n]++|\\[^\n])*+)`|(['"])(.*?)\4))re",
    // Unquoted secret assignments (a quoted value, with what opens its literal, and a template literal are
    // the rule above's).
    "(?i)" ORVA_SECRET_KEY_GROUPS(ORVA_SECRET_KEYS) "(" ORVA_SECRET_SEPARATOR R"re()(?!)re" ORVA_LITERAL_OPENER
                                                    R"re(?['"]|)re" ORVA_BACKTICK_LITERAL R"re()([^\s\x{85},;'"]+))re",
    // Sensitive payload fields (and cookie headers): the rest of the line.
    R"re((?im)\b(prompt|content|payload|request(?:_body)?|response(?:_body)?|input_value|headers|cookie))re"
    R"re(([\s\x{85}]*[:=][\s\x{85}]*).*$)re",
    // Web addresses. A bracketed IPv6 host (with optional user information before it) is an address
    // like any other; the closing bracket is optional so that a malformed host still loses its path.
    R"re((?i)\bhttps?://(?:(?:[^\s\x{85}\]\[()<>"'/?#]*@)?\[[^\s\x{85}\]\[()<>"'/?#@]*\]?)re"
    R"re([^\s\x{85}\]\[()<>"']*|[^\s\x{85}\]\[()<>"']+))re",
    // User information in an address of any other scheme (or one glued to a preceding word): group 1 the
    // scheme and "://"; the information runs to the last "@" of the authority. It runs after the web
    // address rule, so a web address keeps exactly that rule's result.
    R"re((?i)(?<![a-z0-9+.-])([a-z][a-z0-9+.-]*+://)[^\s\x{85}/?#\[\]()<>"']+@)re",
    // Secrets in further forms (group 1 is kept, the rest masked): a command-line flag and its value
    // (`--password hunter2`, `--api-key 'x'`); an XML element (`<password>x</password>`) and a key/value
    // attribute pair (`<add key="db.password" value="x"/>`); an escaped JSON member (`\"token\": \"x\"`); a
    // call given a secret's name and value (`define('DB_PASSWORD', 'x')`) or a setter (`setPassword("x")`);
    // a password, secret or API key name that goes on before an unquoted value holding a letter and a digit
    // (`secret_key_base: 3b9a7c1d`); a password, secret or token name, blanks and such a value (netrc,
    // Dockerfile ENV); Artifactory's API key header; SoftLayer API addresses written without a scheme; a
    // quoted value compared with a secret's name that follows (`if ("..." == password)`, `!==`, `===`); a
    // secret-named C++ string built from a literal (`std::string secret("...")`), given one by `assign`
    // (`secret.assign("...", 17)`) or a character array set to one (`char secret[25] = "..."`).
    // After the web address rule, so that an http(s) address keeps that rule's result.
    "(?i)(?|"
    R"re(((?<![\w-])--[\w-]*?)re" ORVA_FORM_KEYS R"re([ \t]+)(?:'[^'\n]*'|[^\s\x{85}'",;\[-][^\s\x{85}'",;]*))re"
    R"re(|(<[\w.:-]*?)re" ORVA_FORM_KEYS R"re(>)(?!\[REDACTED\])[^\s\x{85}<][^<\n]*)re"
    R"re(|((?:key|name)[ \t]*=[ \t]*(['"])[\w.:-]*?)re" ORVA_FORM_KEYS
    R"re(\2[ \t]+value[ \t]*=[ \t]*['"])(?!\[REDACTED\])[^'"\n]+)re"
    R"re(|(\\['"][\w.-]*?)re" ORVA_FORM_KEYS
    R"re(\\['"][ \t]*[:=][ \t]*\\['"])(?!\[REDACTED\])(?:[^"'\\\n]|\\[^"'\n])+)re"
    R"re(|(\([ \t]*(['"])[\w.-]*?)re" ORVA_FORM_KEYS R"re(\2[ \t]*,[ \t]*['"])(?!\[REDACTED\])[^'"\n]+)re"
    R"re(|((?:set|with)_?(?:password|passwd|secret|token|api_?key|credentials?)[ \t]*\([ \t]*['"]))re"
    R"re((?!\[REDACTED\])[^'"\n]+)re"
    R"re(|()re" ORVA_SECRET_STEMS R"re(\w+['"]?[ \t]*(?:=>|:=|[:=])[ \t]*))re" ORVA_FORM_VALUE
    "{8,}"
    R"re(|((?:password|passwd|pwd|secret|token)[ \t]+))re" ORVA_FORM_VALUE
    "{8,}"
    R"re(|(x-jfrog-art-api['"]?[ \t]*[:=][ \t]*['"]?)(?![\[$])[^\s\x{85}'",;]+)re"
    R"re(|(api\.(?:service\.)?softlayer\.com/(?:soap|rest|xmlrpc)/v3(?:\.1)?/)(?!\[REDACTED\])[^\s\x{85}'"/?#<>]+)re"
    // A value compared with a name: group 1 (and 2) its opening quote, one no backslash stands before; the
    // closing quote is looked at only.
    R"re(|(?<!\\)((['"]))(?!\[REDACTED\]\2)(?:(?!\2)[^\\\n]|\\[^\n])++(?=\2[ \t]*[=!]==?[ \t]*[\w.$>-]*?)re" ORVA_CODE_KEYS
    R"re((?!\w)))re"
    // The C++ forms: an identifier of ASCII word characters that ends in a secret name.
    R"re(|((?<=[\w>][ \t])[a-z0-9_]*?)re" ORVA_CODE_KEYS R"re([ \t]*\([ \t]*"))re" ORVA_CODE_LITERAL
    R"re(|((?<![\w$])[a-z0-9_]*?)re" ORVA_CODE_KEYS R"re(\.assign[ \t]*\([ \t]*"))re" ORVA_CODE_LITERAL
    R"re(|((?<![\w$])[a-z0-9_]*?)re" ORVA_CODE_KEYS R"re([ \t]*\[[ \t]*\w*[ \t]*\][ \t]*=[ \t]*"))re" ORVA_CODE_LITERAL
    ")",
    // Bare tokens of well-known shapes, also after the web address rule: a token inside an address goes
    // with the address's path or user information, and the address keeps that rule's result.
    //   OpenAI; AWS access key ids of every documented prefix, with the secret key when it follows after
    //   a colon; GitHub; GitLab tokens of every prefix and runner registration tokens; Slack; Google API
    //   keys and OAuth access tokens; JWTs, signed or not; Artifactory API keys, reference tokens and
    //   passwords ("AP", a hex digit or A-F, then letters and digits; standing alone and holding a small
    //   letter, since "AP" and A-F start many upper-case words); Discord bot tokens whose
    //   first part is a user id in base64 (it starts with M, N or O); Mailchimp keys;
    //   PyPI tokens; SendGrid keys; Stripe secret and
    //   restricted keys; Telegram bot tokens; Twilio account ids and API keys; Square tokens; npm tokens;
    //   Hugging Face tokens; forty hex digits (OAuth tokens, API secrets).
    R"re((?<![A-Za-z0-9_-])(?:sk-[A-Za-z0-9_-]{20,})re"
    R"re(|(?:A3T[A-Z0-9]|AKIA|ASIA|ABIA|ACCA|AGPA|AIDA|AIPA|ANPA|ANVA|AROA|APKA|ASCA)[A-Z0-9]{16}(?::[A-Za-z0-9+=]++(?:/[A-Za-z0-9+=]++)*+)?)re"
    R"re(|gh[pousr]_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{22,})re"
    R"re(|gl(?:pat|dt|soat|cbt|imt|ptt|agent|rt|rtr|oas|ffct|ft)-[A-Za-z0-9_-]{20,}|GR1348941[A-Za-z0-9_-]{20,})re"
    R"re(|xox[abposr]-[A-Za-z0-9-]{10,}|xapp-[A-Za-z0-9-]{10,}|AIza[A-Za-z0-9_-]{20,}|ya29\.[A-Za-z0-9_-]{20,})re"
    R"re(|eyJ[A-Za-z0-9_-]{5,}\.(?:[A-Za-z0-9_-]{2,}\.[A-Za-z0-9_-]*|eyJ[A-Za-z0-9_-]{2,}))re"
    R"re(|AKC[A-Za-z0-9]{10,}|cmVmdGtu[A-Za-z0-9]{20,}|(?<![^\s=:"'])AP(?=[A-Za-z0-9]*[a-z])[0-9A-F][A-Za-z0-9]{8,}(?![^\s"',;]))re"
    R"re(|[MNO][A-Za-z0-9_-]{22,27}\.[A-Za-z0-9_-]{6,7}\.[A-Za-z0-9_-]{27,}|[0-9a-f]{32}-us[0-9]{1,2})re"
    R"re(|pypi-AgE[A-Za-z0-9_-]{50,}|SG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43}|[rs]k_(?:live|test)_[A-Za-z0-9]{10,})re"
    R"re(|[0-9]{8,10}:[A-Za-z0-9_-]{35}|(?:AC|SK)[0-9a-z]{32}|sq0(?:atp|csp|idp)-[A-Za-z0-9_-]{22,}|EAAA[A-Za-z0-9_-]{60,})re"
    R"re(|npm_[A-Za-z0-9]{36}|hf_[A-Za-z0-9]{30,}|[0-9a-f]{40}|[0-9A-F]{40})(?![A-Za-z0-9_-]))re",
    // Discord bot tokens of any other first part (23 to 28 characters holding a digit and a capital). A rule
    // of its own, tried only where its dots stand (see MatchStarts): as an alternative of the rule above,
    // whose matches begin with few letters, it would make that rule try every word.
    R"re((?<![A-Za-z0-9_-])(?=[A-Za-z0-9_-]{0,27}[0-9])(?=[A-Za-z0-9_-]{0,27}[A-Z])[A-Za-z0-9_-]{23,28})re"
    R"re(\.[A-Za-z0-9_-]{6,7}\.[A-Za-z0-9_-]{27,}(?![A-Za-z0-9_-]))re",
    // Windows paths.
    R"re(\b[A-Za-z]:\\(?:[^\\\s\x{85}]+\\)*[^\\\s\x{85},;:]+)re",
    // Absolute paths under the usual roots and removable-media folders.
    R"re((?<![\w:])/(?:home|workspace|tmp|var|Users|opt|mnt|root|private|usr|etc|data|srv|media|run/media))re"
    R"re(/[^\s\x{85}"'<>(),;]+)re",
    // The path of a file: address, whatever its root (group 1: the scheme and its slashes); not as the
    // host of an address.
    R"re((?i)(?<!/)\b(file:/+)[^\s\x{85}"'<>(),;]+)re",
};
#undef ORVA_FORM_VALUE
#undef ORVA_CODE_LITERAL
#undef ORVA_CODE_KEYS
#undef ORVA_FORM_KEYS
#undef ORVA_BACKTICK_LITERAL
#undef ORVA_LITERAL_OPENER
#undef ORVA_SECRET_SEPARATOR
#undef ORVA_SECRET_KEY_GROUPS
#undef ORVA_QUOTED_SECRET_KEYS
#undef ORVA_SECRET_STEMS
#undef ORVA_SECRET_KEYS
#undef ORVA_KEY_SPELLINGS
#undef ORVA_KEY_PREFIXES
constexpr std::size_t kPatternCount = std::size(kPatternTexts);
enum PatternIndex : std::size_t {
  kPrivateKey,
  kAuthorization,
  kQuotedSecret,
  kSecretValue,
  kSensitiveField,
  kUrl,
  kUserInfo,
  kSecretForm,
  kKnownToken,
  kDiscordToken,
  kWindowsPath,
  kAbsolutePath,
  kFileUrl
};

// What each rule needs somewhere in a text before it can match: one of its cues (compared without case
// when the rule ignores case) and, when `marks` is not empty, one of those characters. These are
// necessary conditions only: a rule whose cues are present still decides with its pattern. A rule
// without cues (the token shapes, most of which start with no fixed text) runs on every text that holds
// one of its marks, if it has any.
struct Cues {
  bool caseless;
  std::array<std::string_view, 15> any;  // unused slots stay empty
  std::string_view marks;
};
// The key names of the secret rules, lower case: every alternative of the key pattern holds one.
#define ORVA_SECRET_KEY_CUES "key", "token", "pass", "pw", "secret", "authorization", "credential", "cookie", "auth"
constexpr std::array<Cues, kPatternCount> kCues{{
    {false, {"-----BEGIN "}, {}},
    {true, {"authorization", "bearer"}, {}},
    {true, {ORVA_SECRET_KEY_CUES}, ":=\""},
    {true, {ORVA_SECRET_KEY_CUES}, ":="},
    {true, {"prompt", "content", "payload", "request", "response", "input_value", "headers", "cookie"}, ":="},
    {false, {"://"}, {}},
    {false, {"://"}, "@"},
    {true, {"key", "token", "pass", "pw", "secret", "credential", "auth", "art-api", "softlayer"}, {}},
    {false, {}, {}},
    {false, {}, "."},
    {false, {":\\"}, {}},
    {false,
     {"/home", "/workspace", "/tmp", "/var", "/Users", "/opt", "/mnt", "/root", "/private", "/usr", "/etc", "/data",
      "/srv", "/media", "/run/"},
     {}},
    {true, {"file:/"}, {}},
}};
#undef ORVA_SECRET_KEY_CUES

// Texts up to this size are screened against the cues before the passes run; in longer ones the passes'
// own scanning dominates and every rule runs.
constexpr std::size_t kScreenMaxBytes = std::size_t{16} * 1024;

// Rounds of the whole rule set at most (see redact_text).
constexpr int kMaxRounds = 4;

// Enough ovector pairs for the pattern with the most groups (the quoted secret: five).
constexpr std::uint32_t kOvectorPairs = 8;
// Deep inputs (thousands of path segments) need more than PCRE2's 32 KiB default JIT stack.
constexpr std::size_t kJitStackStart = std::size_t{32} * 1024;
constexpr std::size_t kJitStackMax = std::size_t{32} * 1024 * 1024;

using Compiled = detail::Pattern;

// Where a web address's scheme ends, looked for in free text to find the places an address can begin.
// Nothing here takes an address apart: that is the URL module's.
constexpr std::string_view kSchemeMark = "://";

// Where a match of some rules can begin, in texts of any length and script; the pass tries each place
// with the rule's anchored pattern, which decides.
// An authorization value begins with "authorization" or "Bearer", and a web address with "http" or
// "https" before its "://" (letter case aside).
// A Discord bot token of the rule of its own begins where the run of token characters before its first
// dot does.
// A match of an assignment rule (quoted and unquoted secrets, sensitive fields) holds a name, then
// white space and ":" or "=" (or one of the longer separators, which begin with ":", "=" or "!" and
// hold one of the first two), or, for a quoted secret, blanks and a double quote. Walking back from
// each of those characters over what can stand between it and the name gives the name's end, and from
// there each place where the match can begin: the name's first letter, the opening quote of a quoted
// name, or, for the quoted-secret rule, a password or secret stem that further word characters extend.
// The walks take every non-ASCII byte for white space or a word character, so they can only find too
// many places, never too few.
// Caseless matching lets only two non-ASCII characters stand for ASCII letters, U+212A for "k" and
// U+017F for "s"; a text that holds either is searched as a whole (see has_caseless_stand_in).
class MatchStarts {
 public:
  // True when `text` holds U+212A or U+017F.
  static bool has_caseless_stand_in(std::string_view text) {
    return text.find("\xE2\x84\xAA") != std::string_view::npos || text.find("\xC5\xBF") != std::string_view::npos;
  }

  // True for the rules `find` serves.
  static bool finds(std::size_t rule) {
    return rule == kAuthorization || rule == kQuotedSecret || rule == kSecretValue || rule == kSensitiveField ||
           rule == kUrl || rule == kSecretForm || rule == kDiscordToken;
  }

  // Collects into `starts` (ascending, no repeats) every place where `rule` can match in `text`.
  static void find(std::string_view text, std::size_t rule, std::vector<std::size_t>& starts) {
    starts.clear();
    if (rule == kAuthorization) {
      // "authorization" found by its rarest letter.
      for (char z : {'z', 'Z'}) {
        for_each_byte(text, z, [&](std::size_t at) {
          if (name_ends_at(text, at, "authori") && name_ends_at(text, at + 6, "ation")) {
            starts.push_back(at - 7);
          }
        });
      }
      for (char b : {'b', 'B'}) {
        for_each_byte(text, b, [&](std::size_t at) {
          if (name_ends_at(text, at + 6, "bearer")) starts.push_back(at);
        });
      }
    } else if (rule == kSecretForm) {
      find_forms(text, starts);
    } else if (rule == kDiscordToken) {
      find_dotted_tokens(text, starts);
    } else if (rule == kUrl) {
      for (std::size_t at = text.find(kSchemeMark, 0); at != std::string_view::npos;
           at = text.find(kSchemeMark, at + 1)) {
        if (name_ends_at(text, at, "https")) starts.push_back(at - 5);
        if (name_ends_at(text, at, "http")) starts.push_back(at - 4);
      }
    } else {
      find_assignments(text, rule, starts);
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  }

 private:
  static void find_assignments(std::string_view text, std::size_t rule, std::vector<std::size_t>& starts) {
    const bool secret = rule != kSensitiveField;
    for (char separator : {':', '='}) {
      for_each_byte(text, separator, [&](std::size_t at) {
        // "!=" and "!==" begin one character earlier; no name ends in "!".
        std::size_t end = secret && at > 0 && text[at - 1] == '!' ? at - 1 : at;
        while (end > 0 && (space_byte(text[end - 1]) || non_ascii(text[end - 1]))) --end;
        add_name_starts(text, rule, end, starts);
        if (secret && may_end_name_suffix(text, end)) add_suffixed_name_starts(text, rule, end, starts);
      });
    }
    if (rule == kQuotedSecret) {
      // A name, blanks and a double-quoted value, without a separator.
      for_each_byte(text, '"', [&](std::size_t at) {
        std::size_t end = at;
        while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
        if (end < at) {
          add_name_starts(text, rule, end, starts);
          if (may_end_name_suffix(text, end)) add_suffixed_name_starts(text, rule, end, starts);
        }
      });
    }
  }

  // False where neither a subscript's closing bracket nor a declared type can end at `end`.
  static bool may_end_name_suffix(std::string_view text, std::size_t end) {
    return end > 0 && (text[end - 1] == ']' || text[end - 1] == 'g' || text[end - 1] == 'G');
  }

  // The places where a secret rule's match can begin whose name is followed, up to `end`, by a subscript's
  // closing bracket (a quoted name, or a symbol that begins at the ":" after the "[": `[:secret_key]`) or
  // by a declared type (`apikey string`).
  static void add_suffixed_name_starts(std::string_view text, std::size_t rule, std::size_t end,
                                       std::vector<std::size_t>& starts) {
    if (text[end - 1] == ']') {
      std::size_t name_end = end - 1;
      while (name_end > 0 && (text[name_end - 1] == ' ' || text[name_end - 1] == '\t')) --name_end;
      if (name_end == 0) return;
      if (quote(text[name_end - 1])) {
        add_name_starts(text, rule, name_end, starts);
        return;
      }
      std::size_t begin = name_end;
      while (begin > 0 && word_byte(text[begin - 1])) --begin;
      if (begin >= 2 && begin < name_end && text[begin - 1] == ':' && text[begin - 2] == '[')
        starts.push_back(begin - 1);
    } else if (name_ends_at(text, end, "string")) {
      std::size_t name_end = end - 6;
      while (name_end > 0 && (text[name_end - 1] == ' ' || text[name_end - 1] == '\t')) --name_end;
      if (name_end < end - 6) add_name_starts(text, rule, name_end, starts);
    }
  }

  // A secret in a further form begins at "--" (a flag), "<" (an element), "(" (a call), a backslash before a
  // quote (escaped JSON), or at one of these words where what follows it can continue the form: "key" or
  // "name" before blanks and "="; "set" or "with" before a secret name; a password, secret or token name
  // before blanks (or, for a password or secret name, before further word characters); an API key name
  // before further word characters; "x-jfrog-art-api"; "api.". A value compared with a name begins at
  // the quote that opens it (see add_compared_value_start), a C++ form at the identifier before "(", "["
  // or ".assign(" (see add_code_name_start).
  static void find_forms(std::string_view text, std::vector<std::size_t>& starts) {
    auto blank_at = [&](std::size_t i) { return i < text.size() && (text[i] == ' ' || text[i] == '\t'); };
    auto word_at = [&](std::size_t i) { return i < text.size() && word_byte(text[i]); };
    auto equals_after_blanks = [&](std::size_t i) {
      while (blank_at(i)) ++i;
      return i < text.size() && text[i] == '=';
    };
    auto setter_name_at = [&](std::size_t i) {
      if (i < text.size() && text[i] == '_') ++i;
      for (std::string_view name : {"pass", "secret", "token", "api", "credential"}) {
        if (name_ends_at(text, i + name.size(), name)) return true;
      }
      return false;
    };
    // One pass: the bytes that can begin a form are few, the words are checked where their letter stands.
    for (std::size_t at = 0; at < text.size(); ++at) {
      const char c = text[at];
      const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      const char next = at + 1 < text.size() ? text[at + 1] : '\0';
      bool found = false;
      switch (lower) {
        case '<':
          found = true;
          break;
        case '(':
          starts.push_back(at);
          add_code_name_start(text, at, starts);
          break;
        case '[':
          add_code_name_start(text, at, starts);
          break;
        case '-':
          found = next == '-';
          break;
        case '\\':
          found = quote(next);
          break;
        case '=':
        case '!':
          if (next == '=') add_compared_value_start(text, at, starts);
          break;
        case 'k':
          found = name_ends_at(text, at + 3, "key") && equals_after_blanks(at + 3);
          break;
        case 'n':
          found = name_ends_at(text, at + 4, "name") && equals_after_blanks(at + 4);
          break;
        case 'w':
          found = name_ends_at(text, at + 4, "with") && setter_name_at(at + 4);
          break;
        case 's':
          found = (name_ends_at(text, at + 3, "set") && setter_name_at(at + 3)) ||
                  (name_ends_at(text, at + 6, "secret") && (blank_at(at + 6) || word_at(at + 6)));
          break;
        case 'p':
          found = (name_ends_at(text, at + 3, "pwd") && blank_at(at + 3)) ||
                  (name_ends_at(text, at + 6, "passwd") && (blank_at(at + 6) || word_at(at + 6))) ||
                  (name_ends_at(text, at + 8, "password") && (blank_at(at + 8) || word_at(at + 8)));
          break;
        case 't':
          found = name_ends_at(text, at + 5, "token") && blank_at(at + 5);
          break;
        case 'x':
          found = name_ends_at(text, at + 15, "x-jfrog-art-api");
          break;
        case 'a':
          if (name_ends_at(text, at + 3, "api")) {
            found = (at + 3 < text.size() && text[at + 3] == '.') ||
                    (name_ends_at(text, at + 6, "apikey") && word_at(at + 6)) ||
                    (name_ends_at(text, at + 7, "api_key") && word_at(at + 7));
          }
          break;
        default:
          break;
      }
      if (found) starts.push_back(at);
    }
  }

  // A Discord bot token: its first part, a dot, six or seven token characters and a second dot. From each
  // dot followed by such a middle part, the token begins where the run of 23 to 28 token characters before
  // that dot does.
  static void find_dotted_tokens(std::string_view text, std::vector<std::size_t>& starts) {
    auto token_byte = [](char c) { return ascii_word_byte(c) || c == '-'; };
    for_each_byte(text, '.', [&](std::size_t dot) {
      std::size_t end = dot + 7;  // the second dot
      if (end >= text.size() || (text[end] != '.' && (++end == text.size() || text[end] != '.'))) return;
      for (std::size_t at = dot + 1; at < end; ++at) {
        if (!token_byte(text[at])) return;
      }
      std::size_t begin = dot;
      while (begin > 0 && dot - begin <= 28 && token_byte(text[begin - 1])) --begin;
      if (dot - begin >= 23 && dot - begin <= 28 && (begin == 0 || !token_byte(text[begin - 1]))) {
        starts.push_back(begin);
      }
    });
  }

  // A value compared with a name (`"..." == password`): `op` is where "==" or "!=" begins. Walking back over
  // blanks gives the value's closing quote, which no odd run of backslashes may escape; the value opens at
  // the nearest quote of its kind before it that no backslash stands before. A quote of that kind after an
  // even run of backslashes (`\\"`), or a line feed, ends the walk with nothing: the value cannot reach
  // back past it. So the walks of two operators never cross, and each value is tried once.
  static void add_compared_value_start(std::string_view text, std::size_t op, std::vector<std::size_t>& starts) {
    std::size_t q = op;
    while (q > 0 && (text[q - 1] == ' ' || text[q - 1] == '\t')) --q;
    if (q == 0 || !quote(text[q - 1]) || backslashes_before(text, q - 1) % 2 != 0) return;
    const char kind = text[--q];
    for (std::size_t at = q; at > 0;) {
      const char c = text[--at];
      if (c == '\n') return;
      if (c != kind) continue;
      const std::size_t run = backslashes_before(text, at);
      if (run == 0) starts.push_back(at);
      if (run % 2 == 0) return;
    }
  }

  // A C++ form (`std::string secret("...")`, `secret.assign("...")`, `char secret[25] = "..."`): `at` is the
  // "(" or "[". The identifier before it (and its blanks, and ".assign" before a "(") must end in a secret
  // name; the form begins where its run of ASCII word characters does.
  static void add_code_name_start(std::string_view text, std::size_t at, std::vector<std::size_t>& starts) {
    std::size_t end = at;
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    if (text[at] == '(' && end >= 7 && text[end - 7] == '.' && name_ends_at(text, end, "assign")) end -= 7;
    if (std::none_of(std::begin(kCodeNameEnds), std::end(kCodeNameEnds),
                     [&](std::string_view name) { return name_ends_at(text, end, name); })) {
      return;
    }
    std::size_t begin = end;
    while (begin > 0 && ascii_word_byte(text[begin - 1])) --begin;
    starts.push_back(begin);
  }

  static std::size_t backslashes_before(std::string_view text, std::size_t at) {
    std::size_t run = 0;
    while (run < at && text[at - run - 1] == '\\') ++run;
    return run;
  }

  static constexpr std::string_view kSecretNames[] = {
      "key", "token",  "password",      "passwd",     "passphrase",  "pwd",    "pass",
      "pw",  "secret", "authorization", "credential", "credentials", "cookie", "auth"};
  // Names that a quoted secret's key may extend with word characters.
  static constexpr std::string_view kSecretStems[] = {"password", "passwd", "secret", "apikey", "api_key"};
  // The last words of the secret names that end an identifier of code.
  static constexpr std::string_view kCodeNameEnds[] = {"password", "passwd", "passphrase", "pwd",         "secret",
                                                       "token",    "auth",   "credential", "credentials", "key"};
  static constexpr std::string_view kFieldNames[] = {"prompt",       "content",  "payload",       "request",
                                                     "request_body", "response", "response_body", "input_value",
                                                     "headers",      "cookie"};

  static bool space_byte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
  static bool non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }
  static bool word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || non_ascii(c);
  }
  static bool quote(char c) { return c == '\'' || c == '"'; }
  static bool ascii_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }

  // True when `name` (lower case) ends at `end`, ASCII letters compared without case.
  static bool name_ends_at(std::string_view text, std::size_t end, std::string_view name) {
    if (end < name.size() || end > text.size()) return false;
    for (std::size_t k = name.size(); k > 0; --k) {
      char c = text[end - name.size() + k - 1];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != name[k - 1]) return false;
    }
    return true;
  }

  template <class Visit>
  static void for_each_byte(std::string_view text, char byte, Visit&& visit) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    for (const char* at = begin; at < end; ++at) {
      at = static_cast<const char*>(std::memchr(at, byte, static_cast<std::size_t>(end - at)));
      if (at == nullptr) return;
      visit(static_cast<std::size_t>(at - begin));
    }
  }

  // The places where a match can begin whose name (with its closing quote, if any) ends at `end`.
  static void add_name_starts(std::string_view text, std::size_t rule, std::size_t end, std::vector<std::size_t>& out) {
    if (end == 0) return;
    if (rule == kSensitiveField) {
      for (std::string_view name : kFieldNames) {
        if (name_ends_at(text, end, name)) out.push_back(end - name.size());
      }
      return;
    }
    const bool stems = rule == kQuotedSecret;
    auto any_name_ends_at = [&](std::size_t at) {
      return std::any_of(std::begin(kSecretNames), std::end(kSecretNames),
                         [&](std::string_view name) { return name_ends_at(text, at, name); });
    };
    const char closing = text[end - 1];
    if (quote(closing)) {
      // A quoted name: word characters, dots and hyphens between two equal quotes.
      const std::size_t name_end = end - 1;
      std::size_t begin = name_end;
      while (begin > 0 && (word_byte(text[begin - 1]) || text[begin - 1] == '.' || text[begin - 1] == '-')) --begin;
      if (begin == 0 || begin == name_end || text[begin - 1] != closing) return;
      if (any_name_ends_at(name_end) || (stems && stem_in(text, begin, name_end) != std::string_view::npos)) {
        out.push_back(begin - 1);
      }
      return;
    }
    for (std::string_view name : kSecretNames) {
      if (name_ends_at(text, end, name)) out.push_back(end - name.size());
    }
    if (!stems) return;
    std::size_t begin = end;
    while (begin > 0 && word_byte(text[begin - 1])) --begin;
    for (std::size_t at = stem_in(text, begin, end); at != std::string_view::npos; at = stem_in(text, at + 1, end)) {
      out.push_back(at);
    }
  }

  // The first place in [begin, end) where a stem begins and ends by `end`; npos when there is none.
  static std::size_t stem_in(std::string_view text, std::size_t begin, std::size_t end) {
    for (std::size_t at = begin; at < end; ++at) {
      for (std::string_view stem : kSecretStems) {
        if (end - at >= stem.size() && name_ends_at(text, at + stem.size(), stem)) return at;
      }
    }
    return std::string_view::npos;
  }
};

class PatternSet {
 public:
  PatternSet() {
    orva_core::Pcre2CompileContext ctx(pcre2_compile_context_create(nullptr));
    if (!ctx) throw std::bad_alloc();
    pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_LF);
    patterns_.reserve(kPatternCount);
    for (const char* text : kPatternTexts) {
      patterns_.emplace_back(text, kOptions, ctx.get());
    }
    for (std::size_t rule = 0; rule < kPatternCount; ++rule) {
      if (MatchStarts::finds(rule)) anchored_[rule].emplace(kPatternTexts[rule], kOptions | PCRE2_ANCHORED, ctx.get());
    }
  }

  [[nodiscard]] const Compiled& operator[](std::size_t i) const { return patterns_[i]; }
  // The same rule matching only where the search starts (the rules MatchStarts finds places for).
  [[nodiscard]] const Compiled& anchored(std::size_t i) const { return *anchored_[i]; }

 private:
  static constexpr std::uint32_t kOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  std::vector<Compiled> patterns_;
  std::array<std::optional<Compiled>, kPatternCount> anchored_;
};

const PatternSet& patterns() {
  static const PatternSet set;
  return set;
}

// A key name followed by an assignment (see Screen::find_secret_sites): a match of the secret rules
// that holds it starts at `window` or later.
struct SecretSite {
  std::size_t name;    // where the last word of the key name begins
  std::size_t window;  // where a match holding it can begin at the earliest
  std::uint32_t rules;
};

// Per-thread match state: match data, a JIT stack and a match context that points at it.
class MatchScratch {
 public:
  MatchScratch()
      : data_(pcre2_match_data_create(kOvectorPairs, nullptr)),
        context_(pcre2_match_context_create(nullptr)),
        stack_(pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr)) {
    if (!data_ || !context_) throw std::bad_alloc();
    if (stack_) pcre2_jit_stack_assign(context_.get(), nullptr, stack_.get());
  }

  // Finds the next match at or after `start`. Returns false when there is none; throws nothing.
  // A value below zero in `error` means the engine gave up (resource limits), not that nothing matched.
  bool find(const Compiled& re, std::string_view subject, std::size_t start, int& error) {
    error = 0;
    const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
    int rc = PCRE2_ERROR_NOMATCH;
    if (re.jit()) {
      rc = pcre2_jit_match(re.code(), s, subject.size(), start, 0, data_.get(), context_.get());
      // The JIT may run out of stack on pathological input; the interpreter keeps its frames on the heap.
      if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
        rc = pcre2_match(re.code(), s, subject.size(), start, PCRE2_NO_JIT, data_.get(), context_.get());
      }
    } else {
      rc = pcre2_match(re.code(), s, subject.size(), start, 0, data_.get(), context_.get());
    }
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) {
      error = rc;
      return false;
    }
    return true;
  }

  // Group `n` of the last match, or empty when it did not take part.
  [[nodiscard]] std::string_view group(std::string_view subject, std::uint32_t n) const {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_.get()) + std::size_t{2} * n;
    if (ov[0] == PCRE2_UNSET) return {};
    return subject.substr(ov[0], ov[1] - ov[0]);
  }
  // What the last match holds before group `n` (which took part).
  [[nodiscard]] std::string_view before_group(std::string_view subject, std::uint32_t n) const {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_.get());
    return subject.substr(ov[0], ov[std::size_t{2} * n] - ov[0]);
  }
  [[nodiscard]] std::size_t begin() const { return pcre2_get_ovector_pointer(data_.get())[0]; }
  [[nodiscard]] std::size_t end() const { return pcre2_get_ovector_pointer(data_.get())[1]; }

  // The screen's storage: the lower-case copy it compares caseless cues against, and the places where
  // the secret rules can match.
  std::string lowered;
  std::vector<SecretSite> secret_sites;
  // The places where the current pass's rule can match (see MatchStarts).
  std::vector<std::size_t> starts;
  // A pass's output buffer kept from the thread's last call (see keep_spare).
  std::string spare;

 private:
  orva_core::Pcre2MatchData data_;
  orva_core::Pcre2MatchContext context_;
  orva_core::Pcre2JitStack stack_;
};

MatchScratch& scratch() {
  thread_local MatchScratch s;
  return s;
}

// A thread keeps one pass buffer between calls, up to this capacity; a larger one is let go.
constexpr std::size_t kSpareMaxBytes = std::size_t{4} * 1024 * 1024;

void keep_spare(std::string& buffer) {
  std::string& spare = scratch().spare;
  if (buffer.capacity() <= kSpareMaxBytes && buffer.capacity() > spare.capacity()) spare.swap(buffer);
}

// The cues of every rule by their first byte (lower case for caseless cues), so that one scan of a text
// finds every cue it holds. Flat and small, so that a scan stays in a few cache lines.
class CueIndex {
 public:
  struct Entry {
    std::string_view cue;
    std::uint32_t rules;  // bit i: rule i has this cue
  };
  struct Range {
    const Entry* begin;
    const Entry* end;
  };

  CueIndex() {
    for (int caseless = 0; caseless < 2; ++caseless) {
      Table& table = caseless == 1 ? caseless_ : exact_;
      for (int byte = 0; byte < 128; ++byte) {
        table.first[static_cast<std::size_t>(byte)] = static_cast<std::uint8_t>(table.size);
        for (std::size_t rule = 0; rule < kPatternCount; ++rule) {
          if (kCues[rule].caseless != (caseless == 1)) continue;
          for (std::string_view cue : kCues[rule].any) {
            if (cue.empty() || static_cast<unsigned char>(cue.front()) != byte) continue;
            Entry* const begin = table.entries.data() + table.first[static_cast<std::size_t>(byte)];
            Entry* const end = table.entries.data() + table.size;
            Entry* it = std::find_if(begin, end, [&](const Entry& e) { return e.cue == cue; });
            if (it == end) table.entries.at(table.size++) = Entry{cue, 0};
            it->rules |= std::uint32_t{1} << rule;
            table.pairs.set(pair_hash(cue[0], cue[1]));
          }
        }
      }
      table.first[128] = static_cast<std::uint8_t>(table.size);
    }
  }

  // The cues that may begin at `at`: none unless some cue begins with the two bytes found there.
  [[nodiscard]] Range exact(std::string_view text, std::size_t at) const { return exact_.at(text, at); }
  [[nodiscard]] Range caseless(std::string_view lowered, std::size_t at) const { return caseless_.at(lowered, at); }

 private:
  // Every cue has two bytes at least; a set of the hashed first pairs rules most places out at once.
  static std::size_t pair_hash(char a, char b) noexcept {
    return (static_cast<std::size_t>(static_cast<unsigned char>(a)) * 131U + static_cast<unsigned char>(b)) & 4095U;
  }

  struct Table {
    std::bitset<4096> pairs;
    std::array<Entry, 64> entries{};
    std::array<std::uint8_t, 129> first{};
    std::size_t size = 0;
    [[nodiscard]] Range at(std::string_view text, std::size_t i) const {
      if (i + 1 >= text.size() || !pairs.test(pair_hash(text[i], text[i + 1]))) return {nullptr, nullptr};
      const auto c = static_cast<unsigned char>(text[i]);
      return {entries.data() + first[c], entries.data() + first[c + 1U]};
    }
  };
  Table exact_;
  Table caseless_;
};

const CueIndex& cue_index() {
  static const CueIndex index;
  return index;
}

// Tells which rules can match the current text. Only short pure-ASCII texts are screened: caseless
// matching under Unicode lets non-ASCII letters stand for ASCII ones (U+017F for "s", U+212A for "k"),
// which plain byte comparison of the cues would miss.
class Screen {
 public:
  Screen(bool enabled, std::string& lowered, std::vector<SecretSite>& sites)
      : enabled_(enabled), lowered_(lowered), sites_(sites) {}

  // Called with the text each time it changes: one scan for the cues and marks it holds.
  void reset(std::string_view text) {
    text_ = text;
    possible_ = ~std::uint32_t{0};
    windowed_ = false;
    if (!enabled_ || text.size() > kScreenMaxBytes) return;
    lowered_.assign(text);
    std::array<bool, 128> present{};
    for (char& c : lowered_) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x80) return;
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      present[byte] = true;
    }
    const CueIndex& index = cue_index();
    std::uint32_t found = 0;
    const std::string_view lowered = lowered_;
    for (std::size_t i = 0; i < text.size(); ++i) {
      for (auto [e, end] = index.exact(text, i); e != end; ++e) {
        if ((found & e->rules) != e->rules && holds_at(text, i, e->cue)) found |= e->rules;
      }
      for (auto [e, end] = index.caseless(lowered, i); e != end; ++e) {
        if ((found & e->rules) != e->rules && holds_at(lowered, i, e->cue)) found |= e->rules;
      }
    }
    for (std::size_t rule = 0; rule < kPatternCount; ++rule) {
      const std::string_view marks = kCues[rule].marks;
      if (kCues[rule].any.front().empty()) found |= std::uint32_t{1} << rule;
      if (!marks.empty() &&
          std::none_of(marks.begin(), marks.end(), [&](char m) { return present[static_cast<unsigned char>(m)]; })) {
        found &= ~(std::uint32_t{1} << rule);
      }
    }
    constexpr std::uint32_t kSecretRules = (std::uint32_t{1} << kQuotedSecret) | (std::uint32_t{1} << kSecretValue);
    if ((found & kSecretRules) != 0) {
      find_secret_sites(lowered);
      windowed_ = true;
      found &= ~kSecretRules;
      for (const auto& site : sites_) found |= site.rules;
    }
    possible_ = found;
  }

  [[nodiscard]] bool may_match(std::size_t rule) const { return (possible_ >> rule) & 1U; }
  // True when next_start narrows the search of `rule` to the places its screen found.
  [[nodiscard]] bool windows(std::size_t rule) const {
    return windowed_ && (rule == kQuotedSecret || rule == kSecretValue);
  }

  // True when `cue` stands in `text` at `at` (cues are a few bytes: compared in line).
  static bool holds_at(std::string_view text, std::size_t at, std::string_view cue) noexcept {
    if (text.size() - at < cue.size()) return false;
    for (std::size_t k = 1; k < cue.size(); ++k) {
      if (text[at + k] != cue[k]) return false;
    }
    return true;
  }

  // Where the next match of `rule` can begin, searching from `start`; npos when it cannot match again.
  // A match of a secret rule holds one of its sites, so it begins at or after the earliest window of
  // the sites at or after `start`.
  // User information follows a scheme and "://", so a match of that rule begins in the run of scheme
  // characters before the next "://" (in any text, however long: "://" is found at memchr speed).
  [[nodiscard]] std::size_t next_start(std::size_t rule, std::size_t start) const {
    if (enabled_ && rule == kUserInfo) return scheme_run_before(start);
    if (!windowed_ || (rule != kQuotedSecret && rule != kSecretValue)) return start;
    std::size_t earliest = std::string_view::npos;
    for (const auto& site : sites_) {
      if (site.name >= start && ((site.rules >> rule) & 1U) != 0) earliest = std::min(earliest, site.window);
    }
    return earliest == std::string_view::npos ? earliest : std::max(start, earliest);
  }

 private:
  // The secret rules need a key name, its closing quote if it has one, then a separator (blanks, one of
  // the separators of kSeparators, blanks) or, before a double-quoted value only, blanks alone; then a
  // quote (a quoted value, which may follow an "@") or a character that can start a bare value. Every key
  // name ends in one of kSecretKeyEnds (a password, secret or API key name may go on with word characters
  // before a quoted value), and what comes before that word in the name (with the name's opening quote) is
  // a run of word characters, dots and hyphens. Collects each such place in `text` (lower case) with the
  // rules it allows.
  void find_secret_sites(std::string_view text) {
    static constexpr std::string_view kSecretKeyEnds[] = {
        "key",           "token",      "password", "passwd", "pwd", "passphrase", "secret",
        "authorization", "credential", "cookie",   "pass",   "pw",  "auth"};
    // In the order the pattern tries them.
    static constexpr std::string_view kSeparators[] = {"===", "==", "!==", "!=", ":=", "=>", ":", "="};
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    auto quote = [](char c) { return c == '\'' || c == '"'; };
    auto word_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
    auto name_char = [&](char c) { return word_char(c) || c == '.' || c == '-'; };
    // The rules a name ending just before `j` allows (`quoted_only`: only a quoted value may follow).
    auto rules_after = [&](std::size_t j, bool quoted_only) {
      std::uint32_t rules = 0;
      for (int pass = 0; pass < 2; ++pass) {
        // First with the character after the name as it is, then past a closing quote of the name.
        std::size_t k = j;
        if (pass == 1) {
          if (k >= text.size() || !quote(text[k])) break;
          ++k;
        }
        k = after_name_suffix(text, k);
        const std::size_t name_end = k;
        while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
        if (k > name_end && k < text.size() && text[k] == '"') rules |= std::uint32_t{1} << kQuotedSecret;
        while (k < text.size() && blank(text[k])) ++k;
        const auto* sep = std::find_if(std::begin(kSeparators), std::end(kSeparators),
                                       [&](std::string_view s) { return text.substr(k).starts_with(s); });
        if (sep == std::end(kSeparators)) continue;
        k += sep->size();
        while (k < text.size() && blank(text[k])) ++k;
        if (k >= text.size()) continue;
        const char c = text[k];
        if (quote(c) || (c == '@' && k + 1 < text.size() && quote(text[k + 1]))) {
          rules |= std::uint32_t{1} << kQuotedSecret;
        } else {
          // A template literal, or a literal after `new String(`, is the quoted rule's; one not closed on
          // its line, or `new` before anything else, the unquoted rule's.
          if (c == '`' || text.substr(k).starts_with("new")) rules |= std::uint32_t{1} << kQuotedSecret;
          if (c != ',' && c != ';' && !quoted_only) rules |= std::uint32_t{1} << kSecretValue;
        }
      }
      return rules;
    };
    sites_.clear();
    for (std::string_view end : kSecretKeyEnds) {
      for (std::size_t at = text.find(end); at != std::string_view::npos; at = text.find(end, at + 1)) {
        std::size_t j = at + end.size();
        if (end == "credential" && j < text.size() && text[j] == 's') ++j;  // "credentials" too
        std::uint32_t rules = rules_after(j, false);
        const bool api_key =
            end == "key" && (text.substr(0, at).ends_with("api") || text.substr(0, at).ends_with("api_"));
        if (end == "password" || end == "passwd" || end == "secret" || api_key) {
          std::size_t k = j;
          while (k < text.size() && word_char(text[k])) ++k;
          if (k > j) rules |= rules_after(k, true);
        }
        if (rules == 0) continue;
        std::size_t run = at;
        while (run > 0 && name_char(text[run - 1])) --run;
        sites_.push_back({at, run > 0 ? run - 1 : 0, rules});
      }
    }
  }

 private:
  // Past what may follow a key name before its separator (`text` in lower case): the closing bracket of a
  // subscript, after blanks (`['password'] =`, `[:secret_key] =`), or blanks and a declared type
  // (`apikey string =`). `at` itself when neither follows.
  static std::size_t after_name_suffix(std::string_view text, std::size_t at) {
    std::size_t k = at;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    if (k < text.size() && text[k] == ']') return k + 1;
    if (k > at && text.substr(k).starts_with("string")) return k + 6;
    return at;
  }

  // Where the run of scheme characters before the first "://" at or after `start` begins (not before
  // `start`); npos when there is no "://". Non-ASCII bytes count as scheme characters: caseless matching
  // lets U+017F and U+212A stand for "s" and "k", and a run taken too long only starts the search earlier.
  [[nodiscard]] std::size_t scheme_run_before(std::size_t start) const {
    const std::size_t at = text_.find(kSchemeMark, start);
    if (at == std::string_view::npos) return at;
    auto scheme_byte = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '.' ||
             c == '-' || static_cast<unsigned char>(c) >= 0x80;
    };
    std::size_t run = at;
    while (run > start && scheme_byte(text_[run - 1])) --run;
    return run;
  }

  bool enabled_;
  std::string_view text_;
  bool windowed_ = false;
  std::uint32_t possible_ = ~std::uint32_t{0};
  std::string& lowered_;
  std::vector<SecretSite>& sites_;
};

bool is_redacted_value(std::string_view v) {
  return v == REDACTED || v == kMarker;
}

// True for a separator that compares ("==", "!=", "===", "!=="): a secret compared with an empty text
// (`password == ""`) hides nothing, and the text says what the code tests.
bool is_comparison(std::string_view separator) {
  return separator.find("==") != std::string_view::npos || separator.find("!=") != std::string_view::npos;
}

// True for what follows the separator of a key that ends the authority of a redacted web address: an
// empty or already masked value, "/[REDACTED]", and any further "[REDACTED]" markers.
bool is_redacted_address_tail(std::string_view value) {
  for (std::string_view masked : {kMarker, REDACTED}) {
    if (value.starts_with(masked) && value.substr(masked.size()).starts_with(kUrlTail)) {
      value.remove_prefix(masked.size());
      break;
    }
  }
  if (!value.starts_with(kUrlTail)) return false;
  for (value.remove_prefix(kUrlTail.size()); value.starts_with(kMarker);) value.remove_prefix(kMarker.size());
  return value.empty();
}

// The replacement of one web address: scheme and authority (without user information) kept, then "/[REDACTED]".
void redact_url(std::string& out, std::string_view url) {
  // A backslash ends the authority too, as browsers read it: what follows is path. The pattern that found
  // `url` matched its "://".
  const auto origin = orva_core::url_origin(url, "/?#\\").value_or(orva_core::UrlOrigin{url, {}});
  out.append(origin.scheme).append("://").append(origin.authority).append(kUrlTail);
}

// True when `url`, followed by `rest`, is already the redacted form "scheme://host/[REDACTED]".
bool is_redacted_url(std::string_view url, std::string_view rest) {
  if (!rest.starts_with(kMarker) || !url.ends_with('/')) return false;
  std::string_view authority = orva_core::after_scheme_separator(url).value_or(std::string_view{});
  if (authority.empty()) return false;
  authority.remove_suffix(1);
  return authority.find_first_of("/?#@\\") == std::string_view::npos;
}

// Runs one pass over `text`: every match, left to right, is replaced by what `replace` appends.
// Returns false (and leaves `out` alone) when nothing matched.
// `find(start, from, error)` finds the first match at or after `start` (see MatchScratch::find), setting
// `from` to where it searched from.
template <class Replace, class Find>
bool run_pass(std::string_view text, std::string& out, Replace&& replace, Find&& find) {
  MatchScratch& m = scratch();
  std::size_t start = 0;
  std::size_t copied = 0;
  bool matched = false;
  int error = 0;
  while (start <= text.size()) {
    std::size_t from = start;
    if (!find(start, from, error)) {
      start = std::max(start, from);
      break;
    }
    if (!matched) {
      out.clear();
      out.reserve(text.size() + 64);
      matched = true;
    }
    const std::size_t b = m.begin();
    const std::size_t e = m.end();
    out.append(text.substr(copied, b - copied));
    replace(out, m, text);
    copied = e;
    // None of the patterns matches the empty text; guard anyway so a match can never stall the loop.
    start = e > b ? e : e + 1;
  }
  if (error < 0) {
    // The engine gave up on this text (resource limits on pathological input). What it could not
    // examine may hold a secret, so it is masked rather than passed through.
    if (!matched) {
      out.clear();
      matched = true;
    }
    out.append(text.substr(copied, start - copied));
    out.append(kMarker);
    copied = text.size();
  }
  if (!matched) return false;
  out.append(text.substr(std::min(copied, text.size())));
  return true;
}

std::string redact(std::string_view value, std::optional<std::int64_t> limit, bool screened) {
  const PatternSet& re = patterns();
  std::string buffers[2];
  // The thread's kept buffer serves as the second one: its pages are mapped already.
  buffers[1].swap(scratch().spare);
  int current = -1;  // -1: the text is still `value`
  std::string_view text = value;

  if (!orva_core::utf8::is_valid(value)) {
    buffers[0] = orva_core::utf8::valid_copy(value);
    current = 0;
    text = buffers[0];
  }

  Screen screen(screened, scratch().lowered, scratch().secret_sites);
  screen.reset(text);
  // Whether some rules are searched only where a match can begin (see MatchStarts): asked when one of
  // them first runs, once, since a pass cuts the text between characters and puts ASCII in, so it adds
  // no character.
  int starts_found = screened ? -1 : 0;  // -1: not asked yet
  auto find_starts = [&](std::size_t index) {
    if (!MatchStarts::finds(index) || screen.windows(index) || starts_found == 0) return false;
    if (starts_found < 0) starts_found = MatchStarts::has_caseless_stand_in(text) ? 0 : 1;
    return starts_found == 1;
  };
  // Passes in a row, counted across rounds, that left the text as it was. Once every rule has run on the
  // text as it stands without changing it, every later pass would leave it too: the text is done.
  std::size_t unchanged = 0;
  auto pass = [&](std::size_t index, auto&& replace) {
    if (unchanged >= kPatternCount) return;
    ++unchanged;
    if (!screen.may_match(index)) return;
    const int next = current == 0 ? 1 : 0;
    MatchScratch& m = scratch();
    bool changed = false;
    if (find_starts(index)) {
      // Only where the rule can begin; the first place that matches is where the search over the whole
      // text would have stopped. Should the engine give up at one of them, the whole search runs from
      // `start` instead, as it would have.
      MatchStarts::find(text, index, m.starts);
      auto candidate = m.starts.cbegin();
      auto find = [&](std::size_t start, std::size_t& from, int& error) {
        for (; candidate != m.starts.cend(); ++candidate) {
          if (*candidate < start) continue;
          if (m.find(re.anchored(index), text, *candidate, error)) {
            from = *candidate++;
            return true;
          }
          if (error < 0) return m.find(re[index], text, start, error);
        }
        return false;
      };
      changed = run_pass(text, buffers[next], replace, find);
    } else {
      auto find = [&](std::size_t start, std::size_t& from, int& error) {
        from = screen.next_start(index, start);
        if (from == std::string_view::npos) {
          from = start;
          return false;
        }
        return m.find(re[index], text, from, error);
      };
      changed = run_pass(text, buffers[next], replace, find);
    }
    // A match whose replacement is the matched text itself (a value already masked) leaves the text as it is.
    if (changed && buffers[next] != text) {
      unchanged = 0;
      current = next;
      text = buffers[current];
      screen.reset(text);
    }
  };

  // The rules run again until the text no longer changes (a mask can expose text to an earlier rule, as
  // an address's "/[REDACTED]" tail after a key and a colon), so a second redaction changes nothing.
  // Text that no rule changed is done after one round; text with secrets normally after two. (A round
  // whose passes undo one another's changes runs again: the same text again, never a different one.)
  // A later round stops after the pass that made the last change of the round before it.
  for (int round = 0; round < kMaxRounds && unchanged < kPatternCount; ++round) {
    pass(kPrivateKey, [](std::string& out, MatchScratch& m, std::string_view s) {
      out.append("-----BEGIN ").append(m.group(s, 1)).append("PRIVATE KEY-----").append(kMarker).append(m.group(s, 2));
    });
    pass(kAuthorization, [](std::string& out, MatchScratch& m, std::string_view s) {
      const std::string_view key = m.group(s, 1);
      if (key.empty()) {
        out.append(kBearerReplacement);
      } else {
        out.append(key).append(m.group(s, 2)).append(" ").append(kMarker);
      }
    });
    pass(kQuotedSecret, [](std::string& out, MatchScratch& m, std::string_view s) {
      const std::string_view value = m.group(s, 5);
      if (is_redacted_value(value) || (value.empty() && is_comparison(m.group(s, 3)))) {
        out.append(s.substr(m.begin(), m.end() - m.begin()));
        return;
      }
      // The name, the separator and what opens the literal stay as written.
      const std::string_view value_quote = m.group(s, 4);
      out.append(m.before_group(s, 4)).append(value_quote).append(kMarker).append(value_quote);
    });
    pass(kSecretValue, [](std::string& out, MatchScratch& m, std::string_view s) {
      // A redacted address whose authority ends in a key and a separator ("http://token:/[REDACTED]",
      // "http://token=REDACTED/[REDACTED]") keeps its tail: it is redacted already.
      const std::string_view value = m.group(s, 4);
      if (is_redacted_value(value) || is_redacted_address_tail(value)) {
        out.append(s.substr(m.begin(), m.end() - m.begin()));
        return;
      }
      out.append(m.before_group(s, 4)).append(kMarker);
    });
    pass(kSensitiveField, [](std::string& out, MatchScratch& m, std::string_view s) {
      out.append(m.group(s, 1)).append(m.group(s, 2)).append(kMarker);
    });
    pass(kUrl, [](std::string& out, MatchScratch& m, std::string_view s) {
      const std::string_view url = s.substr(m.begin(), m.end() - m.begin());
      if (is_redacted_url(url, s.substr(m.end()))) {
        out.append(url);
      } else {
        redact_url(out, url);
      }
    });
    pass(kUserInfo, [](std::string& out, MatchScratch& m, std::string_view s) {
      out.append(m.group(s, 1)).append(kMarker).append("@");
    });
    pass(kSecretForm,
         [](std::string& out, MatchScratch& m, std::string_view s) { out.append(m.group(s, 1)).append(kMarker); });
    pass(kKnownToken, [](std::string& out, MatchScratch&, std::string_view) { out.append(kMarker); });
    pass(kDiscordToken, [](std::string& out, MatchScratch&, std::string_view) { out.append(kMarker); });
    pass(kWindowsPath, [](std::string& out, MatchScratch&, std::string_view) { out.append(kPathMarker); });
    pass(kAbsolutePath, [](std::string& out, MatchScratch&, std::string_view) { out.append(kPathMarker); });
    pass(kFileUrl,
         [](std::string& out, MatchScratch& m, std::string_view s) { out.append(m.group(s, 1)).append(kPathMarker); });
  }

  if (limit) {
    const auto keep = static_cast<std::size_t>(*limit < 0 ? 0 : *limit);
    // Only texts of more than `keep` bytes can hold more than `keep` code points.
    if (text.size() > keep) {
      if (const std::size_t cut = orva_core::utf8::prefix(text, keep).size(); cut < text.size()) {
        std::string out;
        out.reserve(cut + kTruncated.size());
        out.append(text.substr(0, cut)).append(kTruncated);
        keep_spare(buffers[1]);
        return out;
      }
    }
  }
  keep_spare(buffers[current == 0 ? 1 : 0]);
  if (current < 0) return std::string(value);
  return std::move(buffers[current]);
}

}  // namespace

std::string redact_text(std::string_view value, std::optional<std::int64_t> limit) {
  return redact(value, limit, true);
}

namespace detail {

std::string redact_text_every_rule(std::string_view value, std::optional<std::int64_t> limit) {
  return redact(value, limit, false);
}

std::span<const char* const> redaction_pattern_texts() {
  return kPatternTexts;
}

std::string lower_key(std::string_view key) {
  std::string out(key);
  bool ascii = true;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ascii) return out;
  // Full Unicode lower-casing, as a text's lower-case form is defined; stray bytes become U+FFFD and
  // so can never lower-case into a safe key.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<int32_t>(key.size())));
  u.toLower(icu::Locale::getRoot());
  out.clear();
  u.toUTF8String(out);
  return out;
}

}  // namespace detail

namespace {

bool is_safe_key(const std::string& key, const KeySet& safe_keys) {
  return safe_keys.find(detail::lower_key(key)) != safe_keys.end();
}

}  // namespace

namespace {

bool is_container(const orva_core::Json& value) {
  return value.is_object() || value.is_array();
}

orva_core::Json redact_copy(const orva_core::Json& data, const KeySet& safe_keys, std::size_t depth) {
  if (!is_container(data)) return data;
  // Deeper levels are masked, not walked: the walk's stack stays bounded whatever the input.
  if (depth >= MAX_REDACTION_DEPTH) return orva_core::Json(REDACTED);
  if (data.is_object()) {
    orva_core::Json out = orva_core::Json::object();
    auto& entries = out.get_ref<orva_core::Json::object_t&>();
    entries.reserve(data.size());
    for (auto it = data.begin(); it != data.end(); ++it) {
      entries.emplace(it.key(), is_safe_key(it.key(), safe_keys) ? redact_copy(it.value(), safe_keys, depth + 1)
                                                                 : orva_core::Json(REDACTED));
    }
    return out;
  }
  orva_core::Json out = orva_core::Json::array();
  out.get_ref<orva_core::Json::array_t&>().reserve(data.size());
  for (const auto& item : data) out.push_back(redact_copy(item, safe_keys, depth + 1));
  return out;
}

void redact_in_place(orva_core::Json& data, const KeySet& safe_keys, std::size_t depth) {
  if (!is_container(data)) return;
  if (depth >= MAX_REDACTION_DEPTH) {
    data = REDACTED;
    return;
  }
  if (data.is_object()) {
    for (auto it = data.begin(); it != data.end(); ++it) {
      if (is_safe_key(it.key(), safe_keys)) {
        redact_in_place(it.value(), safe_keys, depth + 1);
      } else {
        it.value() = REDACTED;
      }
    }
    return;
  }
  for (auto& item : data) redact_in_place(item, safe_keys, depth + 1);
}

}  // namespace

orva_core::Json redact_sensitive_data(const orva_core::Json& data, const KeySet& safe_keys) {
  return redact_copy(data, safe_keys, 0);
}

orva_core::Json redact_sensitive_data(orva_core::Json&& data, const KeySet& safe_keys) {
  redact_in_place(data, safe_keys, 0);
  return std::move(data);
}

}  // namespace orva_multimodal::utils
