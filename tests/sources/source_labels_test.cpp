#include <gtest/gtest.h>

#include "orva_clients/errors.hpp"
#include "orva_clients/s3.hpp"
#include "orva_multimodal/utils/_source_errors.hpp"
#include "sources/source_fixtures.hpp"

namespace {

using orva_multimodal::utils::describe_source;
namespace ex = orva_multimodal::exceptions;

TEST(DescribeSource, ShowsOnlyWhatIsSafe) {
  struct Case {
    const char* name;
    std::string input;
    std::string label;
  };
  const std::string name64(64, 'n');
  const Case cases[] = {
      {"web url", "HTTPS://User:Pw@Example.COM:8443/a/b.png?sig=x", "https://example.com"},
      {"s3 bucket in capitals", "s3://Media-Bucket/key.png", "s3://media-bucket"},
      {"file url with empty authority", "file:///etc/passwd", "file://"},
      {"no scheme before ://", "my file://x", "://"},
      {"unbalanced bracket", "http://[::1/x", "<string len=13>"},
      {"local path", "/home/me/private/clip.mp4", "clip.mp4"},
      {"trailing slash", "/home/me/folder/", "folder"},
      {"root", "/", ""},
      {"empty", "", ""},
      {"windows path shows only its name", "C:\\Users\\me\\Secret\\clip.mp4", "clip.mp4"},
      {"base64 with slashes", "iVBOR/w0KGgo/AAAA", "AAAA"},
      {"64 characters", "/x/" + name64, name64},
      {"65 characters", "/x/" + name64 + "n", "<string len=68>"},
      {"data uri", "DATA:image/png;base64,AAAA", "<string len=26>"},
      {"code points counted", "/x/\xC3\xA9t\xC3\xA9.png", "\xC3\xA9t\xC3\xA9.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_source(c.input), c.label);
  }
  EXPECT_EQ(describe_source(std::span<const std::uint8_t>{}), "<bytes len=0>");
  EXPECT_EQ(describe_source(orva_test::as_bytes("abc")), "<bytes len=3>");
  EXPECT_EQ(describe_source("/tmp/bad\xFF.png"), "bad\xEF\xBF\xBD.png");
}

TEST(DescribeSource, LabelsAreValidUtf8AndHoldNoSecret) {
  struct Case {
    const char* name;
    std::string input;
    std::string label;
  };
  const Case cases[] = {
      {"stray byte in an object-store host", "https://a.b.s3-accelera\xA4te.amazonaws.com/k",
       "https://a.b.s3-accelera\xEF\xBF\xBDte.amazonaws.com"},
      {"bare api key", "sk-proj-Abc123Def456Ghi789Jkl012", "<string len=32>"},
      {"bare word", "hunter2", "<string len=7>"},
      {"secret before a separator", "password=hunter2/x.png", "<string len=22>"},
      {"drive file id", "1AbCdEfGhIjKlMnOpQrStUvWxYz_-0123", "1AbCdEfGhIjKlMnOpQrStUvWxYz_-0123"},
      {"file name without a folder", "clip.mp4", "clip.mp4"},
      {"header line", "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig", "<string len=50>"},
      {"assignment as a file name", "/x/token=abc123", "<string len=15>"},
      {"ordinary names unchanged", "/x/holiday photo (2).jpeg", "holiday photo (2).jpeg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_source(c.input), c.label);
  }
}

TEST(SplitUrl, FollowsTheGenericSyntax) {
  using orva_multimodal::utils::split_url;
  const auto u = split_url("HTTP://u@Host.Example:80/a/b;p=1?q=2#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->authority, "u@Host.Example:80");
  EXPECT_EQ(u->host, "host.example");
  EXPECT_EQ(u->path, "/a/b;p=1");
  EXPECT_EQ(u->path_without_params(), "/a/b");
  EXPECT_EQ(u->final_path_segment(), "b;p=1");
  EXPECT_EQ(u->query, "q=2");
  EXPECT_EQ(split_url("http://[::1]:8080/x")->host, "::1");
  EXPECT_FALSE(split_url("http://[::1/x"));
  EXPECT_FALSE(split_url("http://::1]/x"));
  EXPECT_FALSE(split_url("http://[not-an-ip]/x"));
  EXPECT_EQ(split_url("C:\\dir\\a.png")->scheme, "c");
  EXPECT_EQ(split_url("relative/a.png")->scheme, "");
  EXPECT_FALSE(split_url("relative/a.png")->authority);
}

std::string long_path(std::size_t length) {
  std::string s;
  while (s.size() < length) s += "/" + std::string(200, 'a');
  s.resize(length);
  return s;
}

TEST(LooksLikeMissingPath, TellsMistypedPathsFromOtherText) {
  orva_test::TempDir dir;
  const auto existing = dir.write("present.png", "x");
  struct Case {
    const char* name;
    std::string input;
    bool expected;
  };
  const Case cases[] = {
      {"blank", "   ", false},
      {"missing with extension", "report.pdf", true},
      {"existing", existing.string(), false},
      {"missing relative path", "a/b", true},
      {"bare word", "notes", false},
      {"lone trailing dot", "name.", true},
      {"dot file", ".bashrc", false},
      {"url", "https://host/a.png", false},
      {"data uri", "Data:whatever/x.png", false},
      {"windows path", "C:\\media\\clip.mp4", true},
      {"4096 characters", long_path(4096), true},
      {"4097 characters", long_path(4097), false},
      {"component of 255", "/x/" + std::string(255, 'a'), true},
      {"component of 256", "/x/" + std::string(256, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orva_multimodal::utils::looks_like_missing_path(c.input), c.expected);
  }
}

TEST(EncodeFileToBase64, IsStandardPaddedBase64) {
  using orva_multimodal::utils::encode_file_to_base64;
  EXPECT_EQ(encode_file_to_base64({}), "");
  EXPECT_EQ(encode_file_to_base64(orva_test::as_bytes("f")), "Zg==");
  EXPECT_EQ(encode_file_to_base64(orva_test::as_bytes("fo")), "Zm8=");
  EXPECT_EQ(encode_file_to_base64(orva_test::as_bytes("foob")), "Zm9vYg==");
  EXPECT_EQ(encode_file_to_base64(orva_test::as_bytes("\xFB\xFF")), "+/8=");
}

// Runs the mapping and returns the error it raised, whatever its class.
std::exception_ptr mapped(std::string_view source, std::exception_ptr error, std::string_view kind,
                          std::string_view component, std::optional<int> status = std::nullopt) {
  try {
    orva_multimodal::utils::raise_source_read_error(source, error, kind, component, status);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

template <class E>
const E* as(const std::exception_ptr& p, std::unique_ptr<E>& keep) {
  try {
    std::rethrow_exception(p);
  } catch (const E& e) {
    keep = std::make_unique<E>(e);
    return keep.get();
  } catch (...) {
    return nullptr;
  }
}

TEST(RaiseSourceReadError, ClassifiesFailuresInOrder) {
  const auto runtime = std::make_exception_ptr(std::runtime_error("boom"));
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::optional<int> status;
    std::string_view code;
  };
  const Case cases[] = {
      {"404", runtime, 404, ex::MediaSourceNotFoundError::kCode},
      {"401", runtime, 401, ex::MediaSourceAccessDeniedError::kCode},
      {"403", runtime, 403, ex::MediaSourceAccessDeniedError::kCode},
      {"408", runtime, 408, ex::MediaSourceReadError::kCode},
      {"500", runtime, 500, ex::MediaSourceReadError::kCode},
      {"time-out kind wins over 404", std::make_exception_ptr(orva_clients::HttpTimeoutError("t")), 404,
       ex::MediaSourceReadTimeoutError::kCode},
      {"core time-out", std::make_exception_ptr(orva_core::TimeoutError("t")), std::nullopt,
       ex::MediaSourceReadTimeoutError::kCode},
      {"ENOENT", std::make_exception_ptr(std::system_error(ENOENT, std::generic_category())), std::nullopt,
       ex::MediaSourceNotFoundError::kCode},
      {"EPERM", std::make_exception_ptr(std::system_error(EPERM, std::generic_category())), std::nullopt,
       ex::MediaSourceAccessDeniedError::kCode},
      {"EACCES", std::make_exception_ptr(std::system_error(EACCES, std::generic_category())), std::nullopt,
       ex::MediaSourceAccessDeniedError::kCode},
      {"expired token code", std::make_exception_ptr(orva_clients::S3ServiceError(400, "ExpiredToken", "m", "Get")),
       std::nullopt, ex::MediaSourceAccessDeniedError::kCode},
      {"request timeout code", std::make_exception_ptr(orva_clients::S3ServiceError(400, "RequestTimeout", "m", "Get")),
       std::nullopt, ex::MediaSourceReadTimeoutError::kCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raised = mapped("https://host/a.png", c.error, "http_url", "HTTP source", c.status);
    try {
      std::rethrow_exception(raised);
    } catch (const ex::MultimodalError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message().find("/a.png"), std::string::npos) << e.message();
      EXPECT_NE(e.message().find("https://host"), std::string::npos) << e.message();
      EXPECT_TRUE(e.cause() == c.error);
      if (c.status) {
        EXPECT_EQ(e.debug_info["status_code"], *c.status);
      } else {
        EXPECT_FALSE(e.debug_info.contains("status_code"));
      }
    }
  }
}

TEST(RaiseSourceReadError, BuildsSanitisedComponentLabels) {
  const auto runtime = std::make_exception_ptr(std::runtime_error("boom"));
  struct Case {
    const char* name;
    std::string source;
    std::string kind;
    std::string component;
    std::string label;
  };
  const Case cases[] = {
      {"s3", "s3://media-bucket/videos/clip 01.mp4", "s3_uri", "S3 source", "S3 source media-bucket clip 01.mp4"},
      {"percent escapes", "https://h/%E2%9C%93.png", "http_url", "HTTP source", "HTTP source E2_9C_93.png"},
      {"slash ending", "https://h/dir/", "http_url", "HTTP source", "HTTP source"},
      {"long segment cut to 50", "https://h/" + std::string(120, 'a'), "http_url", "HTTP source",
       "HTTP source " + std::string(50, 'a')},
      {"dots and underscores only", "https://h/._._", "http_url", "HTTP source", "HTTP source"},
      {"secret-shaped key segment", "s3://media/keys/sk-proj-Abc123Def456Ghi789Jkl0", "s3_uri", "S3 source",
       "S3 source"},
      {"an ill-formed byte is one character",
       "https://h/a\xFF"
       "bcde.png",
       "http_url", "HTTP source", "HTTP source a_bcde.png"},
      {"path keeps its component", "/secret/dir/a.png", "path", "local file", "local file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      std::rethrow_exception(mapped(c.source, runtime, c.kind, c.component));
    } catch (const ex::MultimodalError& e) {
      EXPECT_EQ(e.debug_info["component"], c.label);
      EXPECT_EQ(e.debug_info["input_kind"], c.kind);
      EXPECT_EQ(e.debug_info["operation"], "resolve_media_input");
      EXPECT_EQ(e.debug_info["stage"], "source_read");
      EXPECT_EQ(e.debug_info["source_kind"], "string");
    }
  }
  try {
    std::rethrow_exception(
        mapped("s3://b/k.png", std::make_exception_ptr(orva_clients::S3ServiceError(403, "ExpiredToken", "m", "Get")),
               "s3_uri", "S3 source"));
  } catch (const ex::MediaSourceAccessDeniedError& e) {
    EXPECT_EQ(e.debug_info["component"], "S3 source ExpiredToken");
  }
}

}  // namespace
