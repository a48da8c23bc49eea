/*
 * Turns a media source into checked bytes, trying one reading after another, and raises a typed
 * error when nothing fits. load_media sends raw bytes straight to the type check; text is tried as
 * base64 and then handed to resolve_external, which picks a reader by URL scheme and host. In
 * these steps an empty optional means not recognised, so the next reading may be tried, while an
 * exception normally ends the search. In the coroutines, blocking reads, decoding and type checks
 * go through asyncify, and several jobs borrow state from the waiting coroutine's frame. Two text
 * list helpers at the end stand apart from this.
 */
#include "orva_multimodal/utils/media_utils.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "../utils/detail/source_readers.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/keyed_hash.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_core/text.hpp"
#include "orva_core/text_format.hpp"
#include "orva_inference/schema/attachment.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/exceptions/media.hpp"
#include "orva_multimodal/exceptions/source.hpp"
#include "orva_multimodal/utils/gdrive_utils.hpp"
#include "orva_multimodal/utils/redaction.hpp"
#include "orva_multimodal/utils/s3_utils.hpp"

namespace orva_multimodal::utils {

namespace {

namespace ex = orva_multimodal::exceptions;

constinit orva_core::ModuleLogger logger("orva_multimodal.utils.media_utils");

// The detected MIME type, or std::nullopt with `error` set (this thread's kept detector).
std::optional<std::string> detect_mime(std::span<const std::uint8_t> data, std::string& error) {
  try {
    return orva_inference::sniff_mime_type(data);
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

// An absent list means the defaults, whereas a list that is present but empty stays empty and
// admits no type.
std::vector<std::string> effective_list(const AllowedMimeTypes& allowed) {
  if (allowed) return *allowed;
  return {DEFAULT_ALLOWED_MIME_PREFIXES.begin(), DEFAULT_ALLOWED_MIME_PREFIXES.end()};
}

// Entries are prefixes: image/ admits image/png and image/webp, while image/png admits only types
// that begin with exactly that text.
bool admits(const std::vector<std::string>& list, std::string_view type) {
  return std::any_of(list.begin(), list.end(), [type](const std::string& e) { return type.rfind(e, 0) == 0; });
}

// White space is Unicode white space, as a "blank" or "trimmed" source text is meant.
using orva_core::is_blank;
using orva_core::strip;

std::string_view rstrip(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// True when `text` names an existing regular file that holds nothing (symbolic links followed).
bool names_empty_file(const std::string& text) {
  // stat reads a C string, so text with an embedded NUL would be cut short and might name a
  // different file.
  if (text.empty() || text.size() > MAX_PATH_BYTES || text.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(text.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// Without a separator the whole text is returned, and text ending in one gives an empty name,
// which is why callers strip trailing separators first.
std::string after_last(std::string_view text, std::string_view separators) {
  const auto pos = text.find_last_of(separators);
  return std::string(pos == std::string_view::npos ? text : text.substr(pos + 1));
}

// Text that may be encoded media rather than a name: a "data:" URL, or a run of base64 characters longer
// than any logged name.
bool looks_like_encoded_media(std::string_view text) {
  if (orva_core::ascii_lower(text.substr(0, 5)) == "data:") return true;
  // A short name such as photo1 is also a run of these characters, so only length tells the two
  // apart: beyond the limit such a run counts as content.
  if (text.size() <= MAX_LOGGED_NAME_LENGTH) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=' || c == '-' || c == '_';
  });
}

// The source text as it may reach the log. redact_text masks web addresses and local paths; an address
// of another scheme (an S3 URI with its key, perhaps with credentials) keeps only its scheme and host,
// in the same shape.
std::string source_hint(std::string_view text) {
  // Media content (base64 text, a data URL) is shown by its length only.
  if (looks_like_encoded_media(text)) return "<string len=" + std::to_string(text_length(text)) + ">";
  if (orva_core::has_scheme_separator(text)) {
    const auto parts = split_url(text);
    if (parts && parts->authority && parts->scheme != "http" && parts->scheme != "https") {
      return describe_source(text) + "/[REDACTED]";
    }
  }
  return redact_text(orva_core::utf8::prefix(text, MAX_SOURCE_HINT_LENGTH),
                     static_cast<std::int64_t>(MAX_SOURCE_HINT_LENGTH));
}

orva_core::Json context(std::string_view stage, std::string_view source_kind) {
  return {{"operation", "resolve_media_input"},
          {"stage", std::string(stage)},
          {"modality", "unknown"},
          {"source_kind", std::string(source_kind)}};
}

[[noreturn]] void raise_invalid(std::string valid_input, const std::exception_ptr& cause, const orva_core::Json& ctx) {
  orva_core::raise_from(ex::MediaInputInvalidError(ex::InputInvalidOptions{
                            .valid_input = std::move(valid_input), .debug_info = ex::exception_debug_info(cause, ctx)}),
                        cause);
}

// The bytes are moved out only on success, so after an empty result the caller's buffer is
// untouched. A recognised media type outside the allowed list throws, which leaves the empty
// result to mean text or unrecognised content.
std::optional<MediaBinary> from_bytes(MediaBytes& bytes, const AllowedMimeTypes& allowed) {
  if (is_valid_binary_data(bytes, allowed)) {
    logger()->debug("Media source is valid binary data");
    return MediaBinary{std::move(bytes), std::nullopt};
  }
  _raise_if_unsupported_mime_type(bytes, allowed);
  return std::nullopt;
}

// Plain names can pass as base64: abcd decodes to three bytes. When such bytes match no media
// type, the empty result lets load_media go on to the other readers.
std::optional<MediaBinary> from_base64_text(std::string_view text, const AllowedMimeTypes& allowed) {
  auto decoded = decode_strict_base64(text);
  if (!decoded) return std::nullopt;
  if (is_valid_binary_data(*decoded, allowed)) {
    logger()->debug("Media source is a valid base64 encoded media string");
    return MediaBinary{std::move(*decoded), std::nullopt};
  }
  _raise_if_unsupported_mime_type(*decoded, allowed);
  return std::nullopt;
}

bool is_access_denied(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ex::MediaSourceAccessDeniedError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// What one reader returned, with a label for the log. The label is a view, so it must refer to a
// string literal; the value "file path" also steers a later branch in resolve_external.
struct Read {
  std::optional<MediaBytes> bytes;
  std::string_view source_type;
};

// Reads the external source `source` names (blocking readers run on the worker pool).
orva_core::Task<std::optional<MediaBinary>> resolve_external(ParsedSource source, AllowedMimeTypes allowed) {
  // No URL, path, S3 reference or Drive id is this long: no reader is tried, nothing is parsed or sent.
  const auto text = source.shared_text();
  if (text == nullptr || text->size() > MAX_SOURCE_TEXT_BYTES) co_return std::nullopt;
  if (source.url_malformed()) {
    const auto cause = std::make_exception_ptr(std::invalid_argument("Invalid IPv6 URL"));
    raise_invalid("Provide a valid media path or URL.", cause, context("validate", "string"));
  }
  const UrlParts& parts = *source.url();
  if (parts.scheme == "s3" && parts.authority && parts.authority->find('@') != std::string::npos) {
    // Credentials written into an S3 URI would travel inside the bucket name: refused before any request.
    const auto cause = std::make_exception_ptr(std::invalid_argument("An S3 URI cannot carry user information."));
    raise_invalid("Provide a valid media path or URL.", cause, context("validate", "string"));
  }
  const bool web = parts.scheme == "http" || parts.scheme == "https";
  Read read;
  std::string filename;
  if (parts.scheme == "s3" || web) {
    // Trailing slashes go first, so /a/b.png/ still yields b.png rather than an empty name.
    filename = after_last(rstrip(web ? parts.path_without_params() : parts.path, "/"), "/");
  } else {
    filename = after_last(rstrip(*text, "/\\"), "/");
  }

  if (parts.scheme == "s3") {
    auto job = [text] { return get_file_from_s3(*text); };
    read = {co_await orva_core::asyncify(std::move(job)), "S3 URI"};
  } else if (web && parts.host == GDRIVE_WEB_HOST) {
    auto job = [text] { return get_file_from_gdrive(*text); };
    read = {co_await orva_core::asyncify(std::move(job)), "Google Drive URL"};
  } else if (web) {
    // co_await is not permitted inside a catch handler, so the denial is stored and the S3 attempt
    // is made after the block.
    std::exception_ptr denied;
    try {
      read = {co_await detail::read_web_source(source), "URL"};
    } catch (...) {
      denied = std::current_exception();
      if (!is_access_denied(denied)) throw;
    }
    if (denied) {
      const std::string_view host = parts.host;
      // Only a host under the public S3 suffix earns a second try, this time through the S3 client
      // with its credentials. The length test keeps the subtraction below from wrapping.
      if (host.size() < S3_PUBLIC_HOST_SUFFIX.size() ||
          host.substr(host.size() - S3_PUBLIC_HOST_SUFFIX.size()) != S3_PUBLIC_HOST_SUFFIX) {
        std::rethrow_exception(denied);
      }
      auto job = [text] { return get_file_from_s3(*text); };
      auto from_s3 = co_await orva_core::asyncify(std::move(job));
      // If S3 has nothing to give, the first refusal is what the caller sees; an error thrown by
      // the S3 read itself replaces it.
      if (!from_s3 || from_s3->empty()) std::rethrow_exception(denied);
      read = {std::move(from_s3), "S3 URL"};
    }
  } else {
    // Anything that is neither S3 nor web is tried as a local path first and as a Drive file ID
    // second. An empty file also moves on to the second reader; when both give nothing, load_media
    // can still recognise it through names_empty_file.
    auto job = [&source]() -> Read {
      auto bytes = detail::read_local_source(source);
      if (bytes && !bytes->empty()) return {std::move(bytes), "file path"};
      return {get_file_from_gdrive(source.text()), "Google Drive file ID"};
    };
    read = co_await orva_core::asyncify(std::move(job));
  }
  if (!read.bytes || read.bytes->empty()) co_return std::nullopt;

  auto check = [&read, &allowed] { return is_valid_binary_data(*read.bytes, allowed); };
  if (co_await orva_core::asyncify(std::move(check))) {
    logger()->debug("Media source is a valid %s: %s", std::string(read.source_type), source_hint(*text));
    co_return MediaBinary{std::move(*read.bytes), std::move(filename)};
  }
  // Throws when the content has a known media type that the list does not admit; past this point
  // it is text or unrecognised.
  auto unsupported = [&read, &allowed] { _raise_if_unsupported_mime_type(*read.bytes, allowed); };
  co_await orva_core::asyncify(std::move(unsupported));
  if (read.source_type == "file path") {
    // A file was read and holds no media of any type: no other reader is tried, and the message says what
    // the file holds rather than asking for a readable path.
    auto sniff = [&read] {
      // The unsupported check stays silent for text types, so the content is sniffed again to
      // choose the wording.
      std::string ignored;
      const auto type = detect_mime(*read.bytes, ignored);
      return type && type->rfind("text/", 0) == 0;
    };
    const bool text_content = co_await orva_core::asyncify(std::move(sniff));
    const auto cause = std::make_exception_ptr(std::invalid_argument("The file holds no supported media."));
    raise_invalid("The file " + source.label() +
                      (text_content ? " holds text, not media." : " holds no media in a format we recognise.") +
                      " Provide a file that holds media.",
                  cause, context("source_read", "string"));
  }
  co_return std::nullopt;
}

}  // namespace

// Decodes whole groups of four symbols into three bytes, then a padded tail. White space and the
// URL-safe symbols - and _ are refused, as they are not in the table. Empty text gives an empty
// buffer, not an empty optional, so callers that care must test for it.
std::optional<MediaBytes> decode_strict_base64(std::string_view text) {
  static constexpr auto kTable = [] {
    std::array<std::int16_t, 256> t{};
    t.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
      t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int16_t>(i);
    return t;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t body = text.size() - padding;
  if (padding > 0 && body % 4 == 0) return std::nullopt;  // "====" or "x===" kinds of padding
  // One = drops one byte and two drop two: TWE= has a body of 3 and needs 2 bytes, TQ== has a body
  // of 2 and needs 1.
  MediaBytes out(body / 4 * 3 + (padding == 0 ? 0 : 3 - padding));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 4 <= body; i += 4) {
    const int a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
    // A negative value keeps its sign bit through the OR, so one test covers all four lookups.
    if ((a | b | c | d) < 0) return std::nullopt;
    // Four 6-bit values form 24 bits: TWFu gives 19, 22, 5 and 46, which come out as the bytes 77,
    // 97 and 110.
    const unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
    out[o++] = static_cast<std::uint8_t>(v >> 16);
    out[o++] = static_cast<std::uint8_t>(v >> 8);
    out[o++] = static_cast<std::uint8_t>(v);
  }
  const std::size_t tail = body - i;  // 2 or 3 symbols before the padding, or none
  if (tail > 0) {
    if (tail + padding != 4) return std::nullopt;
    int a = kTable[in[i]], b = kTable[in[i + 1]], c = tail == 3 ? kTable[in[i + 2]] : 0;
    if ((a | b | c) < 0) return std::nullopt;
    // The missing symbols count as zero bits. For TWE= the values 19, 22 and 4 give the bytes 77
    // and 97, and no third byte is written.
    const unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6);
    out[o++] = static_cast<std::uint8_t>(v >> 16);
    if (tail == 3) out[o++] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

// False covers both a failed detection and a type outside the list, with the reason going only to
// the log. Callers that must tell them apart follow up with _raise_if_unsupported_mime_type.
bool is_valid_binary_data(std::span<const std::uint8_t> media_binary_data, const AllowedMimeTypes& allowed_mime_types) {
  std::string error;
  const auto type = detect_mime(media_binary_data, error);
  if (type) {
    const auto list = effective_list(allowed_mime_types);
    if (admits(list, *type)) return true;
    error =
        "Invalid file type. Detected MIME type: " + *type + ". Allowed: " + orva_core::py_repr(orva_core::Json(list));
  }
  logger()->debug("The provided binary data is not a valid media file with error: %s", redact_text(error));
  return false;
}

// Throws only for a named type outside the list: with image/ allowed, audio/mpeg throws, while a
// quiet return means admitted, text, generic or undetected content. It sniffs the data again, and
// its callers here run it only after is_valid_binary_data has failed.
void _raise_if_unsupported_mime_type(std::span<const std::uint8_t> media_binary,
                                     const AllowedMimeTypes& allowed_mime_types) {
  // No content is no media of some unsupported type ("application/x-empty"): it is not recognised.
  if (media_binary.empty()) return;
  std::string error;
  const auto detected = detect_mime(media_binary, error);
  if (!detected) return;
  const auto normalised = ex::_safe_mime_type(orva_core::Json(*detected));
  // A type libmagic cannot name in type/subtype form is as good as unrecognised.
  if (!normalised || *normalised == "application/octet-stream" || normalised->rfind("text/", 0) == 0) return;
  const auto list = effective_list(allowed_mime_types);
  if (admits(list, *normalised)) return;
  throw ex::MediaInputUnsupportedError(
      ex::InputUnsupportedOptions{.mime_type = *normalised, .supported_mime_types = list});
}

// Unlike from_base64_text, a decoded type outside the list gives an empty result here instead of
// an unsupported-type error.
std::optional<MediaBytes> get_media_from_base64(std::string_view media_source,
                                                const AllowedMimeTypes& allowed_mime_types) {
  logger()->debug("Attempting to decode base64 encoded media string");
  try {
    auto decoded = decode_strict_base64(media_source);
    if (!decoded) throw std::invalid_argument("Invalid base64-encoded string");
    if (!is_valid_binary_data(*decoded, allowed_mime_types)) return std::nullopt;
    return decoded;
  } catch (const std::exception& e) {
    logger()->debug("The provided source is not a valid base64 encoded media string with error: %s", e.what());
    return std::nullopt;
  }
}

std::optional<MediaBinary> _get_media_from_binary_or_base64(MediaSource media_source,
                                                            const AllowedMimeTypes& allowed_mime_types) {
  if (auto* bytes = std::get_if<MediaBytes>(&media_source)) return from_bytes(*bytes, allowed_mime_types);
  if (auto* text = std::get_if<std::string>(&media_source)) return from_base64_text(*text, allowed_mime_types);
  return std::nullopt;
}

orva_core::Task<std::optional<MediaBinary>> _get_media_from_external_source(MediaSource media_source,
                                                                            AllowedMimeTypes allowed_mime_types) {
  ParsedSource source(std::move(media_source));
  if (source.is_bytes()) co_return std::nullopt;
  co_return co_await resolve_external(std::move(source), std::move(allowed_mime_types));
}

orva_core::Task<MediaBinary> get_media_binary(MediaSource media_source, AllowedMimeTypes allowed_mime_types) {
  co_return co_await load_media(ParsedSource(std::move(media_source)), std::move(allowed_mime_types));
}

// Either returns accepted media or throws; there is no empty result. Text goes through the blank
// test, base64, the external readers and finally the choice of error, and each stage relies on the
// earlier ones having found nothing.
orva_core::Task<MediaBinary> load_media(ParsedSource source, AllowedMimeTypes allowed_mime_types) {
  if (source.is_bytes()) {
    // A pointer into source lets the job move the bytes out without a copy; source stays in this
    // coroutine's frame while the job is awaited.
    MediaBytes* bytes = &source.bytes();
    logger()->debug("Getting media binary data from source: %s", source.label());
    const std::size_t size = bytes->size();
    if (size == 0) {
      // Nothing to sniff: empty input is not media of some unsupported type, it is no media at all.
      const auto cause = std::make_exception_ptr(std::invalid_argument("The byte source is empty."));
      auto ctx = context("validate", "bytes");
      ctx["size_bytes"] = 0;
      raise_invalid("Provide bytes from a supported media file.", cause, ctx);
    }
    auto job = [bytes, &allowed_mime_types] { return from_bytes(*bytes, allowed_mime_types); };
    auto loaded = co_await orva_core::asyncify(std::move(job));
    if (loaded) co_return std::move(*loaded);
    logger()->debug("Failed to get media binary data from raw bytes source");
    const auto cause =
        std::make_exception_ptr(std::invalid_argument("The byte source is not a recognized supported media format."));
    auto ctx = context("sniff", "bytes");
    ctx["size_bytes"] = size;
    raise_invalid("Provide bytes from a supported media file.", cause, ctx);
  }

  const auto text = source.shared_text();
  const std::string hint = source_hint(*text);
  logger()->debug("Getting media binary data from source: %s", hint);
  // Must precede decoding: empty text is valid base64 for zero bytes and would then go on to the
  // type check as content.
  if (source.kind() == SourceKind::blank) {
    const auto cause = std::make_exception_ptr(std::invalid_argument("Media source cannot be empty."));
    raise_invalid("Provide a non-empty media source.", cause, context("validate", "string"));
  }
  auto decode = [text, &allowed_mime_types] { return from_base64_text(*text, allowed_mime_types); };
  auto decoded = co_await orva_core::asyncify(std::move(decode));
  if (decoded) co_return std::move(*decoded);

  auto external = co_await resolve_external(source, allowed_mime_types);
  if (external) co_return std::move(*external);

  logger()->debug("Failed to get media binary data from source: %s", hint);
  if (looks_like_missing_path(*text)) {
    // The label is the bare name: folders of a POSIX or Windows path never reach the message.
    auto ctx = context("source_read", "string");
    ctx["input_kind"] = "path";
    // Trailing separators go before the split, so both /in/photo.png/ and C:\in\photo.png are
    // reported as photo.png.
    throw ex::MediaSourceNotFoundError(ex::SourceErrorOptions{
        .source_path = redact_text(after_last(rstrip(strip(*text), "/\\"), "/\\")), .debug_info = std::move(ctx)});
  }
  if (names_empty_file(*text)) {
    // The file was found and read: what it lacks is content, not a readable path.
    const auto cause = std::make_exception_ptr(std::invalid_argument("The file is empty."));
    raise_invalid("The file " + describe_source(*text) + " is empty (0 bytes). Provide a file that holds media.", cause,
                  context("source_read", "string"));
  }
  const auto cause =
      std::make_exception_ptr(std::invalid_argument("No source resolver could load supported media bytes."));
  raise_invalid("Provide a readable path, HTTP URL, S3 URI, Google Drive URL, base64 string, or media bytes.", cause,
                context("source_read", "string"));
}

std::vector<std::string> get_unique_non_empty_strings(const std::vector<std::string>& texts) {
  // A model's answer may list millions of texts: the ones seen are found through a keyed hash, which no sender
  // can make collide.
  std::unordered_set<std::string_view, orva_core::KeyedTextHash> seen;
  std::vector<std::string> out;
  for (const auto& t : texts) {
    // The set stores views into texts, not into out, whose strings may move as the vector grows.
    const std::string_view trimmed = strip(t);
    // Insertion reports whether the text is new, so the first occurrence sets the order: " a", "a
    // ", "" and "b" give a and b.
    if (!trimmed.empty() && seen.insert(trimmed).second) out.emplace_back(trimmed);
  }
  return out;
}

std::string combine_strings(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    // Blank entries are skipped and the break is written only once something precedes it, so no
    // empty lines arise from them: " a ", "" and "b" give a, a line break and b.
    const auto trimmed = strip(t);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += '\n';
    out += trimmed;
  }
  return out;
}

}  // namespace orva_multimodal::utils
