#include "orva_multimodal/utils/redaction.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orva_multimodal/utils/api_utils.hpp"

namespace {

using orva_core::Json;
using orva_multimodal::utils::KeySet;
using orva_multimodal::utils::redact_sensitive_data;
using orva_multimodal::utils::redact_text;
using orva_multimodal::utils::SAFE_KEYS;
using orva_multimodal::utils::SNOWFLAKE_SESSION_SAFE_KEYS;

const std::string kTrunc = "\xE2\x80\xA6[TRUNCATED]";
const std::string kFffd = "\xEF\xBF\xBD";

struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(RedactText, Rules) {
  const TextCase cases[] = {
      {"empty", "", ""},
      {"plain text untouched", "converted 3 frames in 0.5 s", "converted 3 frames in 0.5 s"},
      // Bearer credentials.
      {"authorization header with bearer", "Authorization: Bearer abc123", "Authorization: [REDACTED] [REDACTED]"},
      {"lower-case bearer, spaces and comma", "bearer    tok123, next", "Bearer [REDACTED], next"},
      // Secret assignments.
      {"already masked value kept", "password=REDACTED", "password=REDACTED"},
      {"already bracketed quoted value kept", "password=\"[REDACTED]\"", "password=\"[REDACTED]\""},
      {"lower-case bracket word replaced", "password=[redacted]", "password=[REDACTED]"},
      {"key name ending a longer word", "mytoken=abc", "mytoken=[REDACTED]"},
      {"key followed by more word characters", "token_type=bearer", "token_type=bearer"},
      {"separator and nothing else", "password=", "password="},
      {"empty quoted value", "password=\"\"", "password=\"[REDACTED]\""},
      {"quoted value across a line feed", "password=\"abc\ndef\"", "password=\"abc\ndef\""},
      {"value on the next line", "password:\n  hunter2", "password:\n  [REDACTED]"},
      {"serialised object", R"({"password": "hunter2", "model": "m"})", R"({"password": "[REDACTED]", "model": "m"})"},
      {"unquoted value ends at comma", "api-key: k1, keep", "api-key: [REDACTED], keep"},
      {"quoted key and single quotes", "'secret' = 'x y z' rest", "'secret' = '[REDACTED]' rest"},
      {"credentials case-insensitive", "CREDENTIALS=abc;x", "CREDENTIALS=[REDACTED];x"},
      // Escaped quotes inside a quoted value: the value runs to the unescaped closing quote.
      {"escaped double quote inside value", R"(password="ab\"cd" tail)", R"(password="[REDACTED]" tail)"},
      {"escaped single quote inside value", R"('token': 'it\'s secret', 'model': 'm')",
       R"('token': '[REDACTED]', 'model': 'm')"},
      {"escaped backslash before the closing quote", R"(secret="a\\" next="b")", R"(secret="[REDACTED]" next="b")"},
      {"unterminated value ends at its first quote", R"(password="ab\"cd)", R"(password="[REDACTED]"cd)"},
      // Sensitive fields.
      {"plural field name", "prompts: hello", "prompts: hello"},
      {"hyphenated header", "request-id: 5", "request-id: 5"},
      {"field at the end of the text", "the prompt:", "the prompt:[REDACTED]"},
      {"one line of several", "prompt: secret stuff\nnext line", "prompt: [REDACTED]\nnext line"},
      {"value on a later line", "content:\n\n  body here\nnext", "content:\n\n  [REDACTED]\nnext"},
      {"request body", "Request_Body = {\"a\": 1}", "Request_Body = [REDACTED]"},
      // Web addresses.
      {"user, port, path, query, fragment", "see https://user:pw@example.com:8443/a/b?q=1#frag now",
       "see https://example.com:8443/[REDACTED] now"},
      {"capital scheme, host only", "HTTPS://EXAMPLE.COM", "HTTPS://EXAMPLE.COM/[REDACTED]"},
      {"comma after host", "https://example.com, next", "https://example.com,/[REDACTED] next"},
      {"period after path", "https://example.com/path. Next", "https://example.com/[REDACTED] Next"},
      {"token in query", "https://example.com/cb?token=abc", "https://example.com/[REDACTED][REDACTED]"},
      {"host that is a root", "http://tmp/x", "http:/[PATH]"},
      {"host that is a root, with port", "http://tmp:80/x", "http://tmp:80/[REDACTED]"},
      {"address in parentheses", "(http://h.io/p)", "(http://h.io/[REDACTED])"},
      // Bracketed IPv6 hosts are addresses like any other.
      {"ipv6 host", "http://[::1]:8080/admin?key=1", "http://[::1]:8080/[REDACTED]"},
      {"ipv6 host with user and zone", "GET http://u:p@[fe80::1%25eth0]/x#y ok",
       "GET http://[fe80::1%25eth0]/[REDACTED] ok"},
      {"ipv6 host without path", "https://[2001:db8::1]", "https://[2001:db8::1]/[REDACTED]"},
      {"malformed ipv6 host", "http://[::1/secret/path", "http://[::1/[REDACTED]"},
      // Paths.
      {"roots keep their letter case", "/users/x /Users/", "/users/x /Users/"},
      {"after colon or word character", "a:/home/x x/home/y", "a:/home/x x/home/y"},
      {"after a period", "end./home/user/file", "end.[PATH]"},
      {"with line number", "/home/u/app.py:42 failed", "[PATH] failed"},
      {"in parentheses and quotes", "(/tmp/x) '/tmp/y'", "([PATH]) '[PATH]'"},
      {"drive alone", "C:\\ alone", "C:\\ alone"},
      {"windows path ending in a backslash", "C:\\Users\\me\\", "[PATH]\\"},
      {"windows path", "open C:\\dir\\file.txt; retry", "open [PATH]; retry"},
      // Text that is not valid UTF-8: stray bytes become U+FFFD and never cut a secret short.
      {"invalid byte inside a bearer token",
       "Bearer abc\xFF"
       "def tail",
       "Bearer [REDACTED] tail"},
      {"invalid byte inside a secret value", "token=ab\xC3(cd rest", "token=[REDACTED] rest"},
      {"invalid byte inside a url path", "http://h.io/a\x80secret b", "http://h.io/[REDACTED] b"},
      {"invalid bytes in plain text", "caf\xE9 ok", "caf" + kFffd + " ok"},
      {"encoded surrogate", "x\xED\xA0\x80y", "x" + kFffd + kFffd + kFffd + "y"},
      {"truncated sequence at the end", "abc\xF0\x9F\x98", "abc" + kFffd},
      {"non-ASCII text kept", "Keterangan \xE2\x80\x94 \xE6\x9D\xB1\xE4\xBA\xAC",
       "Keterangan \xE2\x80\x94 \xE6\x9D\xB1\xE4\xBA\xAC"},
      {"unicode whitespace after bearer", "Bearer\xC2\xA0tok", "Bearer [REDACTED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_text(c.input), c.expected);
  }
}

// Secrets of common shapes beyond the basic rules. Every result is also a fixed point: redacting it
// again changes nothing.
TEST(RedactText, CommonSecretShapes) {
  const std::string pem =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA7\nabc/def+==\n-----END RSA PRIVATE KEY-----";
  const TextCase cases[] = {
      // Authorization values.
      {"bearer value followed by another key", R"({"Authorization": "Bearer abc", "api_key": "k-123"})",
       R"({"Authorization": "[REDACTED]", "api_key": "[REDACTED]"})"},
      {"basic credentials", "Authorization: Basic dXNlcjpwYXNz", "Authorization: [REDACTED] [REDACTED]"},
      {"token scheme", "authorization=token ghx0123", "authorization=[REDACTED] [REDACTED]"},
      {"proxy authorization header", "Proxy-Authorization: Basic dXNlcjpwYXNz next",
       "Proxy-Authorization: [REDACTED] [REDACTED] next"},
      {"quoted proxy authorization", R"({'Proxy-Authorization': 'Basic dXNl'})",
       R"({'Proxy-Authorization': '[REDACTED]'})"},
      {"basic elsewhere is a word", "Basic setup finished", "Basic setup finished"},
      {"cookie header", "Cookie: theme=dark; session=abc123", "Cookie: [REDACTED]"},
      {"set-cookie header", "Set-Cookie: id=abc; Path=/; HttpOnly\nnext", "Set-Cookie: [REDACTED]\nnext"},
      {"cookie in a mapping", R"({"Cookie": "session=abc", "model": "m"})",
       R"({"Cookie": "[REDACTED]", "model": "m"})"},
      // User information in addresses of any scheme.
      {"postgres", "dsn postgres://app:pa55@db.internal:5432/prod", "dsn postgres://[REDACTED]@db.internal:5432/prod"},
      {"mysql", "mysql://root:pw@127.0.0.1/x", "mysql://[REDACTED]@127.0.0.1/x"},
      {"redis with an @ in the password", "redis://:p@ss@cache:6379/0", "redis://[REDACTED]@cache:6379/0"},
      {"amqp", "amqp://guest:guest@mq/vhost", "amqp://[REDACTED]@mq/vhost"},
      {"mongodb+srv", "mongodb+srv://u:p@cluster0.example.net/db", "mongodb+srv://[REDACTED]@cluster0.example.net/db"},
      {"socks5", "socks5://u:p@proxy:1080", "socks5://[REDACTED]@proxy:1080"},
      {"ftp", "ftp://anonymous:me@ftp.example.org/pub", "ftp://[REDACTED]@ftp.example.org/pub"},
      {"wss", "wss://u:p@stream.example.com/feed", "wss://[REDACTED]@stream.example.com/feed"},
      {"jdbc prefix", "jdbc:postgresql://u:p@h/db", "jdbc:postgresql://[REDACTED]@h/db"},
      {"after a word character", "urlhttps://u:p@h.io/x", "urlhttps://[REDACTED]@h.io/x"},
      {"address without user information", "redis://cache:6379/0", "redis://cache:6379/0"},
      // Secret-named keys with a prefix or in other forms.
      {"client_secret json", R"({"client_secret": "cs-1", "model": "m"})",
       R"({"client_secret": "[REDACTED]", "model": "m"})"},
      {"aws key python mapping", R"({'aws_secret_access_key': 'wJalr'})", R"({'aws_secret_access_key': '[REDACTED]'})"},
      {"refresh and id tokens", R"({"refresh_token": "r1", "id_token": "i1"})",
       R"({"refresh_token": "[REDACTED]", "id_token": "[REDACTED]"})"},
      {"x-api-key header json", R"({"x-api-key": "k1"})", R"({"x-api-key": "[REDACTED]"})"},
      {"camel-case api key", R"({"apiKey": "k1"})", R"({"apiKey": "[REDACTED]"})"},
      {"yaml keys", "pwd: hunter2\npassphrase: open sesame\nprivate_key: k\nsecret_key: s",
       "pwd: [REDACTED]\npassphrase: [REDACTED] sesame\nprivate_key: [REDACTED]\nsecret_key: [REDACTED]"},
      {"environment style", "AWS_SECRET_ACCESS_KEY=wJalr CLIENT_SECRET=c1 PRIVATE_KEY=p1",
       "AWS_SECRET_ACCESS_KEY=[REDACTED] CLIENT_SECRET=[REDACTED] PRIVATE_KEY=[REDACTED]"},
      {"counting keys are no secrets", R"({"max_tokens": 1024, "token_count": 3})",
       R"({"max_tokens": 1024, "token_count": 3})"},
      // PEM private key blocks.
      {"pem block", "key:\n" + pem + "\ndone",
       "key:\n-----BEGIN RSA PRIVATE KEY-----[REDACTED]-----END RSA PRIVATE KEY-----\ndone"},
      {"pem block without its end", "-----BEGIN PRIVATE KEY-----\nMIIE", "-----BEGIN PRIVATE KEY-----[REDACTED]"},
      {"public key stays", "-----BEGIN PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----"},
      // Bare tokens of well-known shapes.
      {"openai project key", "using sk-proj-Abc123Def456Ghi789Jkl0 now", "using [REDACTED] now"},
      {"aws access key id", "id AKIAIOSFODNN7EXAMPLE,", "id [REDACTED],"},
      {"github token", "ghp_0123456789abcdefghijABCDEFGHIJ012345", "[REDACTED]"},
      {"github fine-grained token", "github_pat_11ABCDEFG0123456789_abcdefghijklmnop", "[REDACTED]"},
      {"gitlab token", "glpat-xxxxxxxxxxxxxxxxxxxx", "[REDACTED]"},
      {"slack token", "xoxb-123456789012-abcdefABCDEF", "[REDACTED]"},
      {"google api key", "AIzaSyA-0123456789abcdefghijklmnopqrstu", "[REDACTED]"},
      {"jwt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl.", "[REDACTED]."},
      {"a word that merely starts like a key", "task-sk-short and skip", "task-sk-short and skip"},
      // Home folders outside the usual roots.
      {"removable media", "opened /media/alice/holiday/clip.mp4", "opened [PATH]"},
      {"desktop automount", "/run/media/alice/usb/a.wav", "[PATH]"},
      {"file url outside the roots", "file:///srv2/alice/x.png", "file:///[PATH]"},
      {"file url with one slash", "file:/Users/alice/x.png ok", "file:/[PATH] ok"},
      {"the word profile is no file url", "profile:/x", "profile:/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string once = redact_text(c.input);
    EXPECT_EQ(once, c.expected);
    EXPECT_EQ(redact_text(once), once) << "a second redaction changes nothing";
  }
}

// One row per family of common secrets: a secret of the family, alone in a log line, is masked with the
// usual marker; a text that merely looks like one stays as it is.
TEST(RedactText, SecretFamilies) {
  struct Family {
    const char* name;
    std::string secret;    // redacted inside "using <secret> now"
    std::string expected;  // what replaces it ("[REDACTED]" unless the family keeps a key name)
    std::string look_alike;
  };
  const std::string mask = "[REDACTED]";
  const std::string azure_key =
      "P38B/EamncBBmsrevvhgX+o1ARvDhbMH1y4/PGJL8gHZhgNxLDCG1dOA7LmbmahjrWkTp9Y/y1GHm+iV7CIsnM==";
  const Family families[] = {
      {"artifactory api key", "AKCpV6mQnBMIdiX8WEcURNGkOB9pVAT2mYS2bQ82ojinME1W9yxp0Lbb9Vs2IIhGcPaDMQJu0", mask,
       "AKCp123"},
      {"artifactory password", "AP6u2QBB2Smd48qm8Ny3BMH", mask, "APAC region"},
      {"artifactory reference token", "cmVmdGtujdgeiIJTXcdAnxMX6f2IugAYc8ATDLecwgRpYf9iR9rw46ZWMX96RSBw", mask,
       "cmVmdGtu"},
      {"aws key id A3T", "A3TX74YCCJA7H4CLCB1D", mask, "A3TX74"},
      {"aws key id AKIA", "AKIA74YCCJA7H4CLCB1D", mask, "AKIA74YCCJA7H4CLCB1"},
      {"aws key id ABIA", "ABIA74YCCJA7H4CLCB1D", mask, "ABIA74YCCJA7H4CLCB1DX"},
      {"aws key id ACCA", "ACCA74YCCJA7H4CLCB1D", mask, "ACCA74ycCJA7H4CLCB1D"},
      {"aws key id AGPA", "AGPA74YCCJA7H4CLCB1D", mask, "AGPA"},
      {"aws key id AIDA", "AIDA74YCCJA7H4CLCB1D", mask, "AIDA-74YCCJA7H4CLCB1D"},
      {"aws key id AIPA", "AIPA74YCCJA7H4CLCB1D", mask, "xAIPA74YCCJA7H4CLCB1D"},
      {"aws key id ANPA", "ANPA74YCCJA7H4CLCB1D", mask, "ANPA74YCCJA7H4CLCB1D_v2"},
      {"aws key id ANVA", "ANVA74YCCJA7H4CLCB1D", mask, "ANVA 74YCCJA7H4CLCB1D"},
      {"aws key id AROA", "AROA74YCCJA7H4CLCB1D", mask, "AROMA74YCCJA7H4CLCB1D"},
      {"aws key id APKA", "APKA74YCCJA7H4CLCB1D", mask, "APKA74YCC"},
      {"aws key id ASCA", "ASCA74YCCJA7H4CLCB1D", mask, "ASCAP"},
      {"aws key id ASIA", "ASIA74YCCJA7H4CLCB1D", mask, "ASIAPACIFIC"},
      {"aws key id and secret key", "AKIA74YCCJA7H4CLCB1D:L2uiLvmiec2cJ/PYdmoA4ENDsXZOkitfdsYFPizJ", mask,
       "AKIA:L2uiLvmiec2cJ"},
      {"azure storage account key",
       "DefaultEndpointsProtocol=https;AccountName=media;AccountKey=" + azure_key + ";EndpointSuffix=core.windows.net",
       "DefaultEndpointsProtocol=https;AccountName=media;AccountKey=[REDACTED];EndpointSuffix=core.windows.net",
       "AccountName=media;EndpointSuffix=core.windows.net"},
      {"cloudant password", "cloudant_pw: 5bf0e6aa41", "cloudant_pw: [REDACTED]", "cloudant_db: media"},
      {"cloudant key", "CLOUDANT_KEY=c0ffee5eed", "CLOUDANT_KEY=[REDACTED]", "CLOUDANT_HOST=db.local"},
      {"ibm cloud iam key", "ibm_cloud_iam_key = 'Hx8_rcP1n0aBc2dEf3gHi4jKl5mNo6pQr7sTu8vWx9'",
       "ibm_cloud_iam_key = '[REDACTED]'", "iam_role = 'reader'"},
      {"ibm cos hmac key", "cos_hmac_key: 6f1b2c3d4e5f", "cos_hmac_key: [REDACTED]", "cos_bucket: media"},
      {"discord bot token", "MWJo7UQKwi0FdLXNDgCEtoS1.CVCEnk.freMoKV0QZmXcgrXRPpKD3hlYwK", mask,
       "MWJo7UQKwi0FdLXNDgCEtoS1.CVCEnk.short"},
      // A first part that is no user id in base64 (it starts with neither M, N nor O); a dotted name of the
      // same lengths, without digits or capitals, is no token.
      {"discord bot token of another first part", "bWVkaWEtYm90LXN0YWdpbmctMDE.u8jzPd.jmUhBel31iEl2hpChYgCfrL1spN",
       mask, "media_toolkit_frame_sampler.stride.sample_every_nth_frame_of_clip"},
      {"google api key of another length", "AIzaSyxnyVmihA-2O76UMFxFkM-R5Kjp1vRt_1", mask, "AIzaSyShort"},
      {"gitlab personal token", "glpat-H_3zZTl6aYZ4RLUReXwZ", mask, "glpat-short"},
      {"gitlab deploy token", "gldt-H_3zZTl6aYZ4RLUReXwZ", mask, "gldt-"},
      {"gitlab scim token", "glsoat-H_3zZTl6aYZ4RLUReXwZ", mask, "glsoat"},
      {"gitlab ci build token", "glcbt-64_H_3zZTl6aYZ4RLUReXwZ", mask, "glcbt-64_short"},
      {"gitlab incoming mail token", "glimt-H_3zZTl6aYZ4RLUReXwZaB", mask, "glimt-H_3z"},
      {"gitlab trigger token", "glptt-2cefcb32c4a0fc594b802cd898eaeca2dcb6e9ea", mask, "glptt-2cef"},
      {"gitlab agent token", "glagent-H_3zZTl6aYZ4RLUReXwZH_3zZTl6aYZ4RLUReXwZab", mask, "glagent-x"},
      {"gitlab runner token", "glrt-H_3zZTl6aYZ4RLUReXwZ", mask, "glrt-"},
      {"gitlab runner registration token", "GR1348941H_3zZTl6aYZ4RLUReXwZ", mask, "GR1348941"},
      {"unsigned jwt", "eyJhbGciOiJub25lIn0.eyJzdWIiOiIxMjMifQ", mask, "eyJhbGciOiJub25lIn0"},
      {"unsigned jwt with its dot", "eyJhbGciOiJub25lIn0.eyJzdWIiOiIxMjMifQ.", mask, "eyJhbGciOiJub25lIn0.nothing"},
      {"mailchimp key", "ded68634c9f2e194bfbb0ad00b5bb741-us14", mask, "deadbeef-us14"},
      {"pypi token", "pypi-AgEIcHlwaS5vcmcT0ksbD8-usnWYGgN1L-YAh5JuFttVdT-nuUTQX_JK2O1-KNJXJ8_TKhTZHxE", mask,
       "pypi-AgEIcHlwaS5vcmc"},
      {"sendgrid key", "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", mask, "SG.example.com"},
      {"softlayer key", "sl_key: 06519e76695233d01db5890c94db0b1afde94638fb704412bd4448924ac6a65a",
       "sl_key: [REDACTED]", "sl_region: dal10"},
      {"stripe live key", "sk_live_GarbIOqhqX9DxtCt9C4vtqPk", mask, "pk_live_GarbIOqhqX9DxtCt9C4vtqPk"},
      {"stripe restricted key", "rk_live_GarbIOqhqX9DxtCt9C4vtqPk", mask, "task_live_GarbIOqhqX9DxtCt9C4vtqPk"},
      {"telegram bot token", "987654321:NI-bSniVhlfWE-h1j0CD_L8nKvlcndLstRM", mask, "20261212:build"},
      {"twilio account id", "AC06519e76695233d01db5890c94db0b1a", mask, "ACME06519e76"},
      {"twilio api key", "SKfde94638fb704412bd4448924ac6a65a", mask, "SKU-fde94638"},
      {"square access token", "sq0atp-6iYyEUGGxeR2zrG5Yedays", mask, "sq0atp-"},
      {"square oauth token", "EAAAGP47mIYYHcMugCsoudYcLlsmFwb9Lv17RyrTFh1CtHLXyotvAV1oYfHSaYQN", mask, "EAAAGP47"},
      {"npm token", "npm_QiF5SxPEKOTpser9RO0gmbnV6dwyCJUJPP8d", mask, "npm_config_cache"},
      {"hugging face token", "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", mask, "hf_hub_download"},
      {"google oauth token", "ya29.a0D_0_S3EsVguv7h6xY0rVAZPLIeMoY7Dy5f3AtNrE", mask, "ya29.x"},
      {"forty hex digits", "2cefcb32c4a0fc594b802cd898eaeca2dcb6e9ea", mask,
       "sha256 2cefcb32c4a0fc594b802cd898eaeca2dcb6e9ea06519e76695233d01db5890c"},
      // Secret-named assignments in code and configuration.
      {"password-named database key", "db_pass: hunter2", "db_pass: [REDACTED]", "bypass: on"},
      {"password name that goes on", "password_super_secure = \"s3cr3t!\"", "password_super_secure = \"[REDACTED]\"",
       "password_length = 12"},
      {"comparison with a key", "if (api_key == \"abc123\") {", "if (api_key == \"[REDACTED]\") {",
       "if (count == 3) {"},
      {"inequality with a token", "token != 'abc123'", "token != '[REDACTED]'", "token_count != 3"},
      {"hash entry", "'password' => 'hunter2'", "'password' => '[REDACTED]'", "'user' => 'alice'"},
      {"walrus assignment", "secret := s3cr3t", "secret := [REDACTED]", "secretary := alice"},
      {"value compared with a key", "if (\"abc123\" == api_key) {", "if (\"[REDACTED]\" == api_key) {",
       "if (\"\" == api_key) {"},
      {"name and quoted value", "secret \"s3cr3t\"", "secret \"[REDACTED]\"", "secret word"},
  };
  for (const auto& f : families) {
    SCOPED_TRACE(f.name);
    const std::string once = redact_text("using " + f.secret + " now");
    EXPECT_EQ(once, "using " + f.expected + " now");
    EXPECT_EQ(redact_text(once), once) << "a second redaction changes nothing";
    EXPECT_EQ(redact_text("using " + f.look_alike + " now"), "using " + f.look_alike + " now");
  }
}

// Secrets of a family in the settings they usually stand in (a log line, a shell command, a configuration
// file, code): each is masked, the result is a fixed point, and the family's look-alikes stay as they are.
TEST(RedactText, SecretsInTheirUsualSettings) {
  struct Family {
    const char* name;
    std::vector<std::pair<std::string, std::string>> positives;  // (text, the secret it holds)
    std::vector<std::string> look_alikes;
  };
  const std::string ak = "AKCp8kqXQ5HDZoRVw7h8dBVpDW9JvuS3uiQFLPDTQhpPzHzmmmyvLgp3xSXYxYsEDyPQBoLi2";
  const std::string ap = "AP6UtXgWz2Rz4ibEBXqFVxN3Tmq";
  const std::string discord = "MTk4NjIyNDgzNDcxOTI1MjQ4.Cl2FMQ.ZnCjm1XVW7vRze4b7Cq4se7kKWs";
  const std::string discord_long = "MTAyOTQ4MTA5NDQ3MTg3NjIzNA.GQ8rDU.W3wz0kl1x7gUL3n1HWbPA_kPFzjWmJoxa1EVA7xk";
  const std::string discord_seven = "MTE2MzQ3ODkxMjM0NTY3ODkw.GhT5aBc.Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4cXV1eA";
  const std::string discord_other = "bWVkaWEtYm90LXN0YWdpbmctMDE.u8jzPd.jmUhBel31iEl2hpChYgCfrL1spN";
  const std::string sl = "ab12cd34ef56gh78ij90kl12mn34op56qr78st90uv12wx34yz56ab78cd90ef12";
  const std::string pw = "Hx7-pQ2wZ9";
  // A value of the punctuation code literals hold, and one without a digit.
  const std::string sym = "Zq{7}(x$w#e]r>t-_Y";
  const std::string words = "correct horse battery staple";
  const Family families[] = {
      {"artifactory",
       {{"ARTIFACTORY_API_KEY=" + ak, ak},
        {"X-JFrog-Art-Api: " + ak, ak},
        {"X-JFrog-Art-Api: AKCp5e2gMx8", "AKCp5e2gMx8"},
        {R"(curl -H "X-JFrog-Art-Api:APBsdfkjhsdfkjs" https://repo.example.com)", "APBsdfkjhsdfkjs"},
        {"deploying with " + ap, ap},
        {"\"AKCxxxxxxxxxx\"", "AKCxxxxxxxxxx"},
        {"=AP6xxxxxxxxxx", "AP6xxxxxxxxxx"},
        {"artif-key:AP6xxxxxxxxxx", "AP6xxxxxxxxxx"},
        {"arti_key: APBxxxxxxxxxx", "APBxxxxxxxxxx"},
        {"artifactory_key = APAxxxxxxxxxx", "APAxxxxxxxxxx"},
        // Standing alone, with A to F after "AP" as with a digit.
        {"deploying with APAxxxxxxxxxx", "APAxxxxxxxxxx"},
        {"=APBxxxxxxxxxx", "APBxxxxxxxxxx"},
        {"pass:APCsdfkjhsdfkjs", "APCsdfkjhsdfkjs"},
        {"\"APDUtXgWzRzibEBXqFVxNTmq\"", "APDUtXgWzRzibEBXqFVxNTmq"},
        {"'APEk2mQnBMIdiXWEc', ", "APEk2mQnBMIdiXWEc"},
        {"APFxxxxxxxxxx;", "APFxxxxxxxxxx"},
        {"//repo.example.com/artifactory/api/npm/npm/:_password=" + ap, ap},
        {"https://deployer:" + ap + "@repo.example.com/artifactory/libs-release", ap},
        {"artifactory:\n  password: " + ak, ak}},
       // Words that start as the family does: too short, in capitals, not standing alone, or "AP" and
       // another letter.
       {"APAC region", "AKCp123", "testAKCwithinsomeirrelevantstring", "X-JFrog-Art-Api: $ARTIFACTORY_API_KEY",
        "APACHECAMEL 3.2", "APEXLEGENDS2024", "APACHE_HOME is set", "the APAccess point", "APPLEPIEsauce",
        "APIGatewayEndpoint", "see APBxxxxxxxxxx_v2", "an APAxxxxxxxxxx-like name", "MAPAxxxxxxxxxx", "APGxxxxxxxxxx"}},
      {"discord bot token",
       {{"client.run('" + discord + "')", discord},
        {"Authorization: Bot " + discord, discord},
        {"DISCORD_BOT_TOKEN=" + discord_long, discord_long},
        {"connecting with " + discord_long + " now", discord_long},
        {"bot = Bot(" + discord_seven + ")", discord_seven},
        {"{\"bot\": \"" + discord_seven + "\"}", discord_seven},
        {"bot.run('" + discord_other + "')", discord_other}},
       {"MTk4NjIyNDgzNDcxOTI1MjQ4.Cl2FMQ", "MWJo7UQKwi0FdLXNDgCEtoS1.CVCEnk.short"}},
      {"twilio",
       {{"TWILIO_ACCOUNT_SID=ACxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "ACxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
        {"twilio api key SK2c9f0d1e6b7a48c3f5e2d1a0b9c8d7e6", "SK2c9f0d1e6b7a48c3f5e2d1a0b9c8d7e6"},
        {"client = Client('ACa1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6', token)", "ACa1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6"},
        {"sid=SKabcdefghijklmnopqrstuvwxyz012345", "SKabcdefghijklmnopqrstuvwxyz012345"}},
       {"ACCOUNT_SID_PLACEHOLDER_VALUE_X", "SKU-fde94638", "ACxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx_v2"}},
      {"softlayer",
       {{"softlayer_api_key: " + sl, sl},
        {"SOFTLAYER_API_KEY=" + sl, sl},
        {"SL_API_KEY := \"" + sl + "\"", sl},
        {"sl_key = '" + sl + "'", sl},
        {"SL-API-KEY : \"" + sl + "\"", sl},
        {"\"sl_api_key\":\"" + sl + "\"", sl},
        {"SoftLayerAPIKey: \"" + sl + "\"", sl},
        {"slapikey: " + sl, sl},
        {"softlayer_password: " + sl, sl},
        {"softlayer-pwd: " + sl, sl},
        {"--softlayer-api-key " + sl, sl},
        {"--softlayer-api-key \"" + sl + "\"", sl},
        {"--softlayer-api-key=" + sl, sl},
        {"http://api.softlayer.com/soap/v3/" + sl, sl},
        {"api.softlayer.com/soap/v3.1/" + sl, sl}},
       {"softlayer_username: media-bot", "sl_region: dal10", "api.softlayer.com/rest/v3/"}},
      {"secret-named assignment",
       {{"db:\n  password: " + pw, pw},
        {R"({"apiKey": ")" + pw + R"(", "model": "m"})", pw},
        {"export DB_PASSWORD='" + pw + "'", pw},
        {"Server=db;User Id=sa;Password=" + pw + ";", pw},
        {"<user name=\"bot\" password=\"" + pw + "\"/>", pw},
        {"<password>" + pw + "</password>", pw},
        {"<ApiKey>" + pw + "</ApiKey>", pw},
        {"<add key=\"Db.Password\" value=\"" + pw + "\"/>", pw},
        {"mysql --user bot --password " + pw + " media", pw},
        {"deploy --api-key '" + pw + "' --region eu", pw},
        {"login --token " + pw, pw},
        {"define('DB_PASSWORD', '" + pw + "');", pw},
        {"os.environ.setdefault(\"API_TOKEN\", \"" + pw + "\")", pw},
        {"source.setPassword(\"" + pw + "\");", pw},
        {R"(body={\"client_secret\": \")" + pw + R"(\"})", pw},
        {"machine ftp.example.com login bot password " + pw, pw},
        {"ENV DB_PASSWORD " + pw, pw},
        {"secret_key_base: 3b9a7c1d5e2f4a6b", "3b9a7c1d5e2f4a6b"},
        {"password_hash = $2b$12$Kix4Yh1zq", "$2b$12$Kix4Yh1zq"},
        {"auth: " + pw, pw},
        {"REDIS_AUTH=" + pw, pw},
        {"config.api_key => \"" + pw + "\"", pw},
        {"apikey := " + pw, pw},
        {"'credential': '" + pw + "'", pw},
        {"Token: \"" + pw + "\",", pw},
        {"connect(host, password='" + pw + "')", pw},
        {":password => '" + pw + "'", pw},
        {"[db]\nPassword=" + pw, pw},
        {"PGPASSWORD=" + pw + " psql", pw},
        {"$env:API_TOKEN = \"" + pw + "\"", pw}},
       {"password_length = 12", "--password-file /run/secrets/db", "<password_policy>strong</password_policy>",
        "setPasswordPolicy(\"strong\")", "author: Alice", "token_count: 3", "secret_name: media-app",
        "the password is required", "os.getenv(\"API_KEY\", \"\")", "--no-password --verbose"}},
      {"secret-named code",
       {{"if (\"" + sym + "\" == password) {", sym},
        {"if ('" + sym + "' === this.password)", sym},
        {"\"" + sym + "\" !== user.apiKey", sym},
        {"'" + sym + "' != $db_password", sym},
        {R"(if ("a\"b)" + pw + R"(" == auth_token))", pw},
        {"password = @\"" + sym + "\";", sym},
        {"NSString *apiKey = @\"" + sym + "\";", sym},
        {"string password = @\"" + words + "\";", words},
        {"std::string secret(\"" + sym + "\");", sym},
        {"const std::string db_password (\"" + sym + "\");", sym},
        {"secret.assign(\"" + sym + "\", 17);", sym},
        {"cfg.apiKey.assign(\"" + sym + "\");", sym},
        {"char secret[25] = \"" + sym + "\";", sym},
        {"static char token[] = \"" + sym + "\";", sym},
        {"apikey := " + sym, sym},
        {"apikey_myservice := " + sym, sym},
        {"apikey_myservice: \"" + sym + "\"", sym},
        {"API_KEY_PROD: '" + words + "'", words},
        {"my_api_key_for_x = \"" + sym + "\"", sym}},
       {"if (password == \"\")", "if ('' !== password)", "if (\"admin\" == username)", "if (\"3\" == max_tokens)",
        "x := y", "apikey_count: 3", "std::string name(\"alice\");", "value = get_secret(\"db\")",
        "print(load_token(\"path\"))", "secret.assign(other);", "char name[25] = \"alice\";", "tokens[0] = \"x\";"}},
      {"bearer token in prose",
       {{"Bearer token: " + sym, sym},
        {"use the bearer token = " + pw + " for it", pw},
        {"Bearer access_token: \"" + words + "\"", words}},
       {"The header must start with \"Bearer \".", "scheme: Bearer", "Bearer"}},
  };
  for (const auto& family : families) {
    SCOPED_TRACE(family.name);
    for (const auto& [text, secret] : family.positives) {
      SCOPED_TRACE(text);
      const std::string once = redact_text(text);
      EXPECT_EQ(once.find(secret), std::string::npos) << once;
      EXPECT_NE(once.find("[REDACTED]"), std::string::npos) << once;
      EXPECT_EQ(redact_text(once), once) << "a second redaction changes nothing";
    }
    for (const auto& text : family.look_alikes) EXPECT_EQ(redact_text(text), text);
  }
}

// A secret name keeps its value masked where code puts it: as a subscript (a quoted key or a symbol), with
// a declared type, or given a literal built by `new String(...)` or written between backticks (which stay).
// Subscripts of other names, an index variable, and a declaration of another name or without a value stay.
TEST(RedactText, SubscriptsDeclarationsAndLiterals) {
  const TextCase cases[] = {
      {"quoted subscript", "config['password'] = 'Hx7-pQ2wZ9'", "config['password'] = '[REDACTED]'"},
      {"environment mapping", "os.environ[\"API_KEY\"] = \"Hx7-pQ2wZ9\"", "os.environ[\"API_KEY\"] = \"[REDACTED]\""},
      {"php array entry", "$config['db_password'] = 'Hx7-pQ2wZ9';", "$config['db_password'] = '[REDACTED]';"},
      {"ruby environment", "ENV['TOKEN'] = 'Hx7-pQ2wZ9'", "ENV['TOKEN'] = '[REDACTED]'"},
      {"blanks inside the brackets", "config[ \"password\" ] => \"Hx7\"", "config[ \"password\" ] => \"[REDACTED]\""},
      {"subscript given a bare value", "config['password'] = Hx7-pQ2wZ9", "config['password'] = [REDACTED]"},
      // A name that goes on is masked as the same key of a mapping is ({"password_hint": "..."}).
      {"subscript of a name that goes on", "config['password_hint'] = 'my cat'",
       "config['password_hint'] = '[REDACTED]'"},
      {"symbol subscript", "settings[:secret_key] = \"Hx7-pQ2wZ9\"", "settings[:secret_key] = \"[REDACTED]\""},
      {"symbol subscript given a bare value", "params[:password]=Hx7-pQ2wZ9", "params[:password]=[REDACTED]"},
      {"go variable with its type", "var apikey string = \"Hx7-pQ2wZ9\"", "var apikey string = \"[REDACTED]\""},
      {"go constant with its type", "const password string = \"Hx7-pQ2wZ9\"", "const password string = \"[REDACTED]\""},
      {"java string object", "secret = new String(\"Hx7-pQ2wZ9\");", "secret = new String(\"[REDACTED]\");"},
      {"java string object, single quotes", "String password = new String( 'Hx7' )",
       "String password = new String( '[REDACTED]' )"},
      {"template literal", "let secret = `Hx7-pQ2wZ9`;", "let secret = `[REDACTED]`;"},
      {"template literal with a placeholder and an escape", "const apiKey = `k\\`${id}`",
       "const apiKey = `[REDACTED]`"},
      // A backtick not closed on its line is no literal: the value is masked as any bare value.
      {"backtick not closed", "secret = `Hx7-pQ2wZ9", "secret = [REDACTED]"},
      // Look-alikes.
      {"subscript of another name", "os.environ[\"LANG\"] = \"C.UTF-8\"", "os.environ[\"LANG\"] = \"C.UTF-8\""},
      {"subscript of another name, a path value", "os.environ[\"PATH\"] = \"/usr/bin\"",
       "os.environ[\"PATH\"] = \"[PATH]\""},
      {"index variable", "arr[token] = \"x\"", "arr[token] = \"x\""},
      {"symbol subscript of another name", "settings[:region] = \"eu\"", "settings[:region] = \"eu\""},
      {"declaration of another name", "var count string = \"3\"", "var count string = \"3\""},
      {"declaration without a value", "var password string", "var password string"},
      {"a word that begins like the type", "password stringent = \"x\"", "password stringent = \"x\""},
      {"template literal of another name", "let greeting = `hello`", "let greeting = `hello`"},
      {"string object of another name", "name = new String(\"alice\")", "name = new String(\"alice\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string once = redact_text(c.input);
    EXPECT_EQ(once, c.expected);
    EXPECT_EQ(redact_text(once), once) << "a second redaction changes nothing";
  }
}

// A web address keeps the result of the address rule, whatever secret shape its user information or
// path holds; the other rules for user information and tokens apply only outside such addresses.
TEST(RedactText, WebAddressesKeepTheAddressRule) {
  const std::string pat = "github_pat_11ABCDEFG0123456789_abcdefghijklmnop";
  const TextCase cases[] = {
      {"token as the password", "https://svc:" + pat + "@\xE4\xBE\x8B\xE3\x81\x88.jp:8080/x",
       "https://\xE4\xBE\x8B\xE3\x81\x88.jp:8080/[REDACTED]"},
      {"long token as the password", "https://svc:" + pat + pat + pat + "@h.io/x", "https://h.io/[REDACTED]"},
      {"token as the user", "https://ghp_0123456789abcdefghijABCDEFGHIJ012345@h.io", "https://h.io/[REDACTED]"},
      {"aws pair as user information", "https://AKIA74YCCJA7H4CLCB1D:L2uiLvmiec2cJ%2FPYdmoA4EN@b.s3.example.com/k",
       "https://b.s3.example.com/[REDACTED]"},
      {"token in the query", "https://h.io/p?key=sk-proj-Abc123Def456Ghi789Jkl0", "https://h.io/[REDACTED]"},
      {"masked token assignment as the host", "http://token=REDACTED", "http://token=REDACTED/[REDACTED]"},
      {"token assignment as the host", "http://token=abc", "http://token=/[REDACTED][REDACTED]"},
      // Where the address rule does not apply, user information and tokens are masked by their own rules.
      {"other scheme", "s3://AKIA74YCCJA7H4CLCB1D:L2uiLvmiec2cJ@bucket/key", "s3://[REDACTED]@bucket/key"},
      // A secret that breaks the address (a "/" in its user information) loses what the address rule kept.
      {"unencoded slash in the user information", "https://AKIA74YCCJA7H4CLCB1D:L2uiLvmiec2cJ/PYdmoA4EN@h.io/k",
       "https://[REDACTED]/[REDACTED]"},
      {"token beside an address", "https://h.io/x " + pat, "https://h.io/[REDACTED] [REDACTED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string once = redact_text(c.input);
    EXPECT_EQ(once, c.expected);
    EXPECT_EQ(redact_text(once), once) << "a second redaction changes nothing";
  }
}

TEST(RedactText, Limit) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::int64_t> limit;
    std::string expected;
  };
  const Case cases[] = {
      {"empty with limit 0", "", 0, ""},
      {"empty with limit 5", "", 5, ""},
      {"exactly the limit", "abcde", 5, "abcde"},
      {"one over the limit", "abcdef", 5, "abcde" + kTrunc},
      {"limit 0", "x", 0, kTrunc},
      {"negative limit counts as zero", "xyz", -3, kTrunc},
      {"negative limit on empty text", "", -1, ""},
      {"cut inside a marker", "api_key=abc", 10, "api_key=[R" + kTrunc},
      {"counted in code points", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9" + kTrunc},
      {"multi-byte text within the limit", "\xE6\x9D\xB1\xE4\xBA\xAC", 2, "\xE6\x9D\xB1\xE4\xBA\xAC"},
      {"secret straddling the bound is redacted first", "x token=abcdefghijkl", 12, "x token=[RED" + kTrunc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_text(c.input, c.limit), c.expected);
  }
}

TEST(RedactText, SecondRedactionChangesNothing) {
  const std::string inputs[] = {
      "Authorization: Bearer abc123 and password=\"p\\\"w\" token=t",
      "prompt: do the thing\nsee https://u:p@example.com:8443/a/b?q=1 and http://[::1]:9/x",
      "https://example.com/cb?token=abc",
      "GET https://example.com then /home/me/file and C:\\x\\y.txt",
      "http://tmp/x",
      "bad \xFF bytes in Bearer q\xC3w",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    const std::string once = redact_text(input);
    EXPECT_EQ(redact_text(once), once);
  }
}

TEST(RedactText, LongAndPathologicalInputStaysSafe) {
  // A quoted value of many escapes and a Windows path of many segments: deep matches must neither
  // throw nor let the value through.
  std::string escapes = "password=\"";
  for (int i = 0; i < 200000; ++i) escapes += "\\x";
  escapes += "\" end";
  EXPECT_EQ(redact_text(escapes), "password=\"[REDACTED]\" end");

  std::string path = "C:\\";
  for (int i = 0; i < 200000; ++i) path += "d\\";
  path += "secret.txt tail";
  const std::string redacted = redact_text(path);
  EXPECT_EQ(redacted.find("secret"), std::string::npos);
  EXPECT_TRUE(redacted.ends_with(" tail"));

  // A long line without closing quote: every byte is examined, nothing quadratic.
  std::string open = "token: \"" + std::string(1 << 20, 'a');
  EXPECT_EQ(redact_text(open), "token: \"" + std::string(1 << 20, 'a'));

  // A compared value holding many escaped quotes is masked whole; values whose closing quote follows an even
  // run of backslashes end there, so no search for an opening quote reaches back over the others. Both with
  // and without a character that makes every rule search the whole text.
  std::string escaped_quotes = "\"";
  for (int i = 0; i < 100000; ++i) escaped_quotes += "\\\"";
  std::string closers;
  for (int i = 0; i < 50000; ++i) closers += "x\\\\\" == password ";
  for (const std::string prefix : {"", "\xC5\xBF"}) {
    EXPECT_EQ(redact_text(prefix + escaped_quotes + "\" == password"), prefix + "\"[REDACTED]\" == password");
    EXPECT_EQ(redact_text(prefix + closers), prefix + closers);
  }
}

// Short texts are screened for each rule's cues before its pattern runs. Pieces that carry a cue, near
// misses of one, other letter cases and non-ASCII stand-ins are joined at random; every text must come
// out exactly as with every rule run.
TEST(RedactText, ScreeningNeverChangesTheResult) {
  const std::vector<std::string> pieces = {"-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----",
                                           "-----BEGIN PRIVATE KEY-----",
                                           "sk-abcdefghijklmnopqrstuvwxyz",
                                           "AKIAABCDEFGHIJKLMNOP",
                                           "ASIAABCDEFGHIJKLMNOP",
                                           "ghp_abcdefghijklmnopqrstuvwxyz0123456789",
                                           "github_pat_ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                           "glpat-abcdefghijklmnopqrstuv",
                                           "xoxb-1234567890abc",
                                           "AIzaSyA1234567890abcdefghijklmnopqrstuvw",
                                           "eyJhbGciOi.eyJzdWIi.sig",
                                           "Authorization: Basic dXNlcjpwdw==",
                                           "AUTHORIZATION=Token abc",
                                           "bearer xyz",
                                           "BEARER  q",
                                           "Bearer",
                                           "api_key",
                                           "API-KEY",
                                           "x-api-key",
                                           "apikey",
                                           "access_token",
                                           "Refresh-Token",
                                           "TOKEN",
                                           "password",
                                           "PassWd",
                                           "pwd",
                                           "passphrase",
                                           "secret",
                                           "Private_Key",
                                           "credentials",
                                           "Credential",
                                           "cookie",
                                           "prompt",
                                           "Content",
                                           "PAYLOAD",
                                           "request_body",
                                           "response",
                                           "input_value",
                                           "headers",
                                           ":",
                                           "=",
                                           " : ",
                                           "'",
                                           "\"",
                                           "\\\"",
                                           "REDACTED",
                                           "[REDACTED]",
                                           "http://example.com/a?b=c",
                                           "HTTPS://U:P@H/x",
                                           "ftp://u@h",
                                           "s3://b/k",
                                           "://",
                                           "@",
                                           "user@host",
                                           "C:\\Users\\me\\f.txt",
                                           "d:\\x",
                                           "/home/me/a",
                                           "/homes/x",
                                           "/tmp/y",
                                           "/media/x",
                                           "/run/media/usb/z",
                                           "/Users/q",
                                           "/etc/passwd",
                                           "/srv",
                                           "file:///etc/x",
                                           "FILE:/c",
                                           "file:",
                                           "pa\xC5\xBFsword",
                                           "api_\xE2\x84\xAA"
                                           "ey",
                                           "\xC3\xA9t\xC3\xA9",
                                           "\xFF",
                                           "\n",
                                           " ",
                                           ",",
                                           ";",
                                           "x",
                                           "42",
                                           "{'api_key': 'REDACTED', 'model': 'whisper-1'}",
                                           "token = v",
                                           "\tPWD\v=\f'x'",
                                           "'secret' : ;",
                                           "credentials=",
                                           "Credentialsx: y",
                                           "key:\x1c v",
                                           "passphrase=\"a b\"",
                                           "cookie: a=b",
                                           "=,",
                                           ": '",
                                           "\r\n",
                                           "\x0b",
                                           "\x1c",
                                           "\"password\": \"hunter2\"",
                                           "'x-api-key'='abc'",
                                           "{\"my.token\" : bare}",
                                           "'client_secret':\t'q'",
                                           "AKIA74YCCJA7H4CLCB1D:L2uiLvmiec2cJ/PY",
                                           "db_pass",
                                           "cl-pw",
                                           "AccountKey",
                                           "password_super",
                                           " == ",
                                           "!=",
                                           "=>",
                                           ":=",
                                           "secret \"",
                                           "\t\"",
                                           "glptt-2cefcb32c4a0fc594b802cd898eaeca2dcb6e9ea",
                                           "GR1348941H_3zZTl6aYZ4RLUReXwZ",
                                           "eyJhbGciOiJub25lIn0.eyJzdWIiOiIxMjMifQ",
                                           "AP6u2QBB2Smd48qm8Ny3BMH",
                                           "987654321:NI-bSniVhlfWE-h1j0CD_L8nKvlcndLstRM",
                                           "2cefcb32c4a0fc594b802cd898eaeca2dcb6e9ea",
                                           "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",
                                           "@\"",
                                           "\"v\" == password",
                                           "'' != token",
                                           "std::string secret(\"",
                                           ".assign(\"",
                                           "[25] = \"",
                                           "apikey_my: \"",
                                           "Bearer token: ",
                                           "bWVkaWEtYm90LXN0YWdpbmctMDE.u8jzPd.jmUhBel31iEl2hpChYgCfrL1spN",
                                           "AIzaSyxnyVmihA-2O76UMFxFkM-R5Kjp1vRt_1",
                                           "config['password'] = 'v'",
                                           "[:secret_key]",
                                           "[:",
                                           "[",
                                           "']",
                                           " ]",
                                           " string",
                                           "var apikey string = \"",
                                           "new String(\"",
                                           "NEW string( '",
                                           "`",
                                           "`v`",
                                           "`v\\`"};
  std::mt19937 rng(20261212);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    for (int k = 1 + static_cast<int>(rng() % 7); k > 0; --k) text += pieces[rng() % pieces.size()];
    const std::string expected = orva_multimodal::utils::detail::redact_text_every_rule(text);
    ASSERT_EQ(redact_text(text), expected) << text;
  }
}

// Authorization values, web addresses and, in texts that are long or not pure ASCII, the assignment rules
// (secrets and sensitive fields) are tried only where a match can begin: before "://", at "Bearer" or
// "authorization", where a name can begin before a separator. White space and word characters outside
// ASCII, quoted and unquoted names, the longer separators and names that end longer words must reach
// the same result as every rule over the whole text.
TEST(RedactText, RulesTriedWhereTheyCanBeginAsWithEveryRule) {
  // Whole matches, most with characters outside ASCII in their names or separators.
  const std::vector<std::string> shapes = {
      "secret_\xC3\xA9t\xC3\xA9: 'v'",                 // a secret stem extended by non-ASCII word characters
      "password\xC3\xB1 \"v\"",                        // the same before blanks and a double-quoted value
      "'secret_\xC3\xA9': 'v'",                        // a quoted name ending in a non-ASCII letter
      "\"my.token\"\xC2\xA0=\xE3\x80\x80v",            // no-break and ideographic space around the separator
      "token\xC2\x85!= v",                             // next line before a longer separator
      "api_key\xE2\x80\xA8=> v",                       // line separator
      "prompt\xE3\x80\x80: x",                         // a sensitive field
      "x-api-key:\xC3\xA9t\xC3\xA9",                   // a value beginning outside ASCII
      "PassWord_x = \"v\" and Secret_\xC3\xA9 \"w\"",  // two stems
      "\xE2\x80\x94"
      "BEARER\xC2\xA0"
      "abc",                                // after a dash, a no-break space after
      "AuthoriZation:\xE3\x80\x80Token x",  // ideographic space before the scheme
      "HTTPS://u:p@h/x and xhttp://a/b",    // letter case; an address glued to a word
      // Secrets in further forms: flags, elements, attribute pairs, escaped JSON, calls, names that go on.
      "--Api-Key x7Ab12cd9",
      "<password>v</password>",
      "key=\"Db.Password\" value=\"v\"",
      R"(\"token\": \"v\")",
      "define('DB_PASSWORD', 'v')",
      "setToken(\"v\")",
      "Secret_Key_Base: 3b9a7c1d5e",
      "PASSWORD x7Ab12cd9",
      "X-JFrog-Art-Api: v",
      "api.softlayer.com/soap/v3/v",
      // Values compared with a name, literals after "@", C++ forms, API key names that go on, Bearer
      // before a token name.
      "if (\"v\" == Password)",
      "'v\\'w' !== this.api\xC3\xA9.apiKey",
      "\xE2\x80\x94\"v\"\t===\tsecret",
      "NSString *apiKey = @\"v\"",
      "std::string db_Password(\"v\")",
      "\xE2\x80\x94token.assign(\"v\", 1)",
      "char secret[25] = \"v\"",
      "ApiKey_\xC3\xA9: \"v\"",
      "API_KEY_prod := x7Ab12cd9",
      "Bearer token: v",
      // Subscripts, symbols, declared types, string objects and template literals.
      "os.environ[\"secret_\xC3\xA9\"]\xC2\xA0= 'v'",
      "config[ 'Password' ]\t=> x7Ab12cd9",
      "settings[:secret_\xC3\xA9t\xC3\xA9] = \"v\"",
      "x[:token]\xE3\x80\x80=v",
      "var apiKey string\xC2\xA0= \"v\"",
      "const PASSWORD\tString \"v\"",
      "\xE2\x80\x94secret = new String(\"v\")",
      "let secret\xC2\xA0= `v\\`w`",
      // A Discord bot token of another first part, found from its dots.
      "\xC3\xA9"
      "bWVkaWEtYm90LXN0YWdpbmctMDE.u8jzPd.jmUhBel31iEl2hpChYgCfrL1spN",
  };
  for (const std::string& shape : shapes) {
    for (const std::string& text : {shape, "\xC3\xA9 " + shape, std::string(17000, ' ') + shape}) {
      EXPECT_EQ(redact_text(text), orva_multimodal::utils::detail::redact_text_every_rule(text)) << shape;
      EXPECT_NE(redact_text(text), text) << shape;
    }
  }
  std::vector<std::string> pieces = {"token",
                                     "TOKEN",
                                     "x_api_key",
                                     "Password",
                                     "passwd",
                                     "db_pass",
                                     "cl-pw",
                                     "secret",
                                     "secret_\xC3\xA9t\xC3\xA9",
                                     "password\xC3\xB1",
                                     "credentials",
                                     "cookie",
                                     "prompt",
                                     "Request_Body",
                                     "response",
                                     "input_value",
                                     "headers",
                                     "content",
                                     "my.token",
                                     "'",
                                     "\"",
                                     ":",
                                     "=",
                                     "==",
                                     "!=",
                                     "!==",
                                     "=>",
                                     ":=",
                                     " ",
                                     "\t",
                                     "\n",
                                     "\xC2\xA0",      // no-break space
                                     "\xC2\x85",      // next line
                                     "\xE3\x80\x80",  // ideographic space
                                     "\xE2\x80\xA8",  // line separator
                                     "\xC3\xA9",
                                     "\xE6\x9D\xB1",
                                     "\xE2\x80\x94",
                                     "value",
                                     "REDACTED",
                                     "[REDACTED]",
                                     ",",
                                     ";",
                                     "\\",
                                     "-",
                                     ".",
                                     "_",
                                     "x",
                                     "42",
                                     "\xFF",
                                     "Bearer abc",
                                     "Authorization: Basic dXNlcg==",
                                     "--",
                                     "<",
                                     ">",
                                     "(",
                                     "\\\"",
                                     "set",
                                     "with_",
                                     "key",
                                     "name",
                                     "value",
                                     "pwd",
                                     "x7Ab12cd9",
                                     "x-jfrog-art-api",
                                     "api.softlayer.com/soap/v3/",
                                     "@",
                                     "[",
                                     "]",
                                     "25",
                                     ".assign",
                                     "std::string ",
                                     "char ",
                                     "\\\\",
                                     "apikey",
                                     "api_key",
                                     "Bearer ",
                                     "bWVkaWEtYm90LXN0YWdpbmctMDE",
                                     "u8jzPd",
                                     "jmUhBel31iEl2hpChYgCfrL1spN",
                                     "[:",
                                     "']",
                                     "\"]",
                                     " string",
                                     "new String(",
                                     "`"};
  pieces.insert(pieces.end(), shapes.begin(), shapes.end());
  const std::string ascii_filler(17000, 'a');
  const std::string filler = "\xC3\xA9" + std::string(17000, ' ');
  std::mt19937 rng(20261213);
  for (int n = 0; n < 6000; ++n) {
    std::string core;
    for (int k = 2 + static_cast<int>(rng() % 9); k > 0; --k) core += pieces[rng() % pieces.size()];
    const std::string text = n % 20 != 0 ? core : (n % 40 == 0 ? ascii_filler : filler) + core + " " + core;
    ASSERT_EQ(redact_text(text), orva_multimodal::utils::detail::redact_text_every_rule(text))
        << (text.size() > core.size() ? "in a long text: " : "") << core;
  }
}

// Texts of any length jump to the next "://" before looking for user information; the match may begin
// in the run of scheme characters before it, which caseless matching lets hold U+017F and U+212A, and it
// must not begin where a scheme character stands before that run.
TEST(RedactText, UserInformationInLongTextsAsWithEveryRule) {
  const std::string filler(20000, ' ');
  const TextCase cases[] = {
      {"at the start", "ftp://u:p@h/k", "ftp://[REDACTED]@h/k"},
      {"long s in the scheme",
       "\xC5\xBF"
       "ftp://u:p@h",
       "\xC5\xBF"
       "ftp://[REDACTED]@h"},
      {"kelvin sign in the scheme",
       "a\xE2\x84\xAA"
       "b://u@h",
       "a\xE2\x84\xAA"
       "b://[REDACTED]@h"},
      {"after a non-ASCII letter", "\xC3\xA9s3://u@h", "\xC3\xA9s3://[REDACTED]@h"},
      {"scheme after a digit", "9s3://u@h", "9s3://u@h"},
      {"no scheme before the separator", "+://u@h -://v@h", "+://u@h -://v@h"},
      {"two addresses, the first without user information", "s3://b/k x-y.z://u@h", "s3://b/k x-y.z://[REDACTED]@h"},
      {"separator without user information", "a:// b://c ://@", "a:// b://c ://@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& text : {c.input, filler + c.input, c.input + filler + c.input}) {
      EXPECT_EQ(redact_text(text), orva_multimodal::utils::detail::redact_text_every_rule(text));
    }
    EXPECT_EQ(redact_text(filler + c.input), filler + c.expected);
  }
}

TEST(RedactText, ConcurrentCallsAgree) {
  const std::string input = "Bearer x https://h/p /tmp/a password='q'";
  const std::string expected = "Bearer [REDACTED] https://h/[REDACTED] [PATH] password='[REDACTED]'";
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) mismatches[t] += redact_text(input) != expected;
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(RedactSensitiveData, Mappings) {
  struct Case {
    const char* name;
    Json input;
    KeySet keys;
    Json expected;
  };
  const Case cases[] = {
      {"model kept, key masked",
       {{"model_id", "google/gemini"}, {"api_key", "sk-1"}},
       SAFE_KEYS,
       {{"model_id", "google/gemini"}, {"api_key", "REDACTED"}}},
      {"keys compared in lower case, spelling kept",
       {{"MODEL", "m"}, {"Preset", "p"}},
       SAFE_KEYS,
       {{"MODEL", "m"}, {"Preset", "p"}}},
      {"upper-case allow-list entry never matches", {{"Model", "m"}}, KeySet{"Model"}, {{"Model", "REDACTED"}}},
      {"empty allow-list", Json::array({{{"model", 1}}, 2, "x"}), KeySet{},
       Json::array({{{"model", "REDACTED"}}, 2, "x"})},
      {"nested mapping under a safe key",
       {{"config", {{"model", "m"}, {"token", "t"}, {"route_mapping", {{"a", 1}}}}}},
       SAFE_KEYS,
       {{"config", {{"model", "m"}, {"token", "REDACTED"}, {"route_mapping", {{"a", "REDACTED"}}}}}}},
      {"list under a safe key",
       {{"config", Json::array({1, "two", {{"model", "m"}, {"password", "p"}}})}},
       SAFE_KEYS,
       {{"config", Json::array({1, "two", {{"model", "m"}, {"password", "REDACTED"}}})}}},
      {"unsafe key masks a whole subtree",
       {{"credentials", {{"model", "m"}}}},
       SAFE_KEYS,
       {{"credentials", "REDACTED"}}},
      {"credential text under a safe key stays", {{"config", "api_key=abc"}}, SAFE_KEYS, {{"config", "api_key=abc"}}},
      {"top-level scalar", "Bearer abc", SAFE_KEYS, "Bearer abc"},
      {"null kept", nullptr, SAFE_KEYS, nullptr},
      {"empty mapping", Json::object(), SAFE_KEYS, Json::object()},
      {"empty list", Json::array(), SAFE_KEYS, Json::array()},
      {"snowflake session",
       {{"account", "acme"}, {"user", "u"}, {"password", "p"}, {"private_key", "k"}},
       SNOWFLAKE_SESSION_SAFE_KEYS,
       {{"account", "acme"}, {"user", "u"}, {"password", "REDACTED"}, {"private_key", "REDACTED"}}},
      {"non-ASCII key lower-cased fully",
       {{"MOD\xC3\x89L", 1}, {"\xC4\xB0", 2}},
       KeySet{"mod\xC3\xA9l"},
       {{"MOD\xC3\x89L", 1}, {"\xC4\xB0", "REDACTED"}}},
      {"invalid bytes in a key are never safe", {{"mode\xFF", 1}}, KeySet{"mode\xFF"}, {{"mode\xFF", "REDACTED"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json before = c.input;
    const Json result = redact_sensitive_data(c.input, c.keys);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(result.dump(-1, ' ', false, Json::error_handler_t::replace),
              c.expected.dump(-1, ' ', false, Json::error_handler_t::replace));  // same key order
    EXPECT_EQ(c.input, before);
    EXPECT_EQ(redact_sensitive_data(Json(c.input), c.keys), c.expected);  // in-place overload agrees
  }
}

// `levels` mappings nested under "config" (a safe key), with a list at the bottom.
Json nested_config(std::size_t levels) {
  Json doc = Json::array({"leaf"});
  for (std::size_t i = 0; i < levels; ++i) doc = Json{{"config", std::move(doc)}};
  return doc;
}

TEST(RedactSensitiveData, DeepNestingIsMaskedNotWalked) {
  using orva_multimodal::utils::MAX_REDACTION_DEPTH;
  // Shallow enough: walked to the bottom.
  const Json shallow = nested_config(MAX_REDACTION_DEPTH - 1);
  EXPECT_EQ(redact_sensitive_data(shallow), shallow);
  // One level more: the container at the bound is masked whole.
  const Json at_bound = redact_sensitive_data(nested_config(MAX_REDACTION_DEPTH));
  const Json* node = &at_bound;
  for (std::size_t i = 0; i < MAX_REDACTION_DEPTH; ++i) node = &(*node)["config"];
  EXPECT_EQ(*node, "REDACTED");
  // Ten thousand levels once overflowed the stack; both overloads stop at the bound. (The deep input is
  // built twice: copying a Json recurses.)
  const Json deep = nested_config(10000);
  const Json copied = redact_sensitive_data(deep);
  const Json moved = redact_sensitive_data(nested_config(10000));
  for (const Json* out : {&copied, &moved}) {
    const Json* n = out;
    std::size_t depth = 0;
    while (n->is_object()) {
      n = &(*n)["config"];
      ++depth;
    }
    EXPECT_EQ(depth, MAX_REDACTION_DEPTH);
    EXPECT_EQ(*n, "REDACTED");
  }
}

TEST(RedactSensitiveData, DefaultsToSafeKeysAndKeySetsAreFixed) {
  EXPECT_EQ(redact_sensitive_data(Json{{"batch_size", 4}, {"secret", 1}}),
            (Json{{"batch_size", 4}, {"secret", "REDACTED"}}));
  EXPECT_EQ(SAFE_KEYS.size(), 16u);
  EXPECT_EQ(SNOWFLAKE_SESSION_SAFE_KEYS.size(), 15u);
  for (const char* key : {"password", "token", "private_key", "passcode"}) {
    EXPECT_FALSE(SNOWFLAKE_SESSION_SAFE_KEYS.contains(key)) << key;
  }
  EXPECT_EQ(orva_multimodal::utils::REDACTED, "REDACTED");
}

}  // namespace
