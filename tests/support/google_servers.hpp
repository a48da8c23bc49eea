// tests/support/google_servers.hpp: a loopback Google token endpoint, Drive API and Drive web download.
//   orva_test::GoogleTestServer google;                 // generates its own RSA test key
//   auto key = google.write_key_file(dir.path());       // service-account JSON, token_uri on loopback
//   orva_clients::testing::ScopedGoogleEndpoints ep(google.base_url(), google.base_url());
// The token endpoint verifies each JWT assertion (RS256) with the key's public half; the Drive API
// requires the token it issued.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "orva_core/json.hpp"
#include "support/http_servers.hpp"

namespace orva_test {

struct TestRsaKey {
  std::string private_pem;
  std::string public_pem;
};

// A fresh 2048-bit RSA key (never stored in the repository).
TestRsaKey generate_test_rsa_key();

class GoogleTestServer : public LoopbackServer {
 public:
  // How /uc answers for a file id.
  enum class Direct {
    file,            // the file, as application/octet-stream
    confirm_cookie,  // an HTML warning with a download_warning cookie; the file once confirmed
    sign_in,         // Drive's sign-in page (HTML)
    html_page,       // an HTML interstitial page without sign-in markers
    not_found,       // 404
    empty,           // 200 with an empty body
    hang,            // never answers (until the server stops)
  };

  GoogleTestServer();
  ~GoogleTestServer() override { stop(); }

  // Writes a service-account key file whose token_uri is this server; returns its path.
  std::filesystem::path write_key_file(const std::filesystem::path& dir, const std::string& name = "sa.json") const;
  // A key file signed by an unrelated key (the token endpoint refuses it).
  std::filesystem::path write_foreign_key_file(const std::filesystem::path& dir) const;

  void add_api_file(const std::string& id, std::string bytes);
  // API answers for `id` with this status and reason.
  void fail_api(const std::string& id, int status, const std::string& reason);
  void hang_api(const std::string& id);
  // The token endpoint never answers (until the server stops).
  void hang_token() { hang_token_ = true; }
  void set_direct(const std::string& id, Direct behaviour, std::string bytes = {});
  // The "expires_in" of the tokens issued from now on (3599 by default).
  void set_token_lifetime(long long seconds) { token_lifetime_ = seconds; }

  [[nodiscard]] int token_requests() const noexcept { return token_requests_.load(); }
  [[nodiscard]] int api_requests() const noexcept { return api_requests_.load(); }
  [[nodiscard]] int direct_requests() const noexcept { return direct_requests_.load(); }
  [[nodiscard]] int confirm_requests() const noexcept { return confirm_requests_.load(); }
  [[nodiscard]] std::string last_scope() const;
  // Whether an Authorization header carries a token this server issued.
  [[nodiscard]] bool issued(const std::string& authorization) const;

  static constexpr const char* kClientEmail = "reader@orva-test.iam.gserviceaccount.com";

 private:
  TestRsaKey key_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> api_files_;
  std::map<std::string, std::pair<int, std::string>> api_failures_;
  std::vector<std::string> api_hangs_;
  std::map<std::string, std::pair<Direct, std::string>> direct_;
  std::string last_scope_;
  std::set<std::string> issued_tokens_;
  std::atomic<int> token_requests_{0};
  std::atomic<int> api_requests_{0};
  std::atomic<int> direct_requests_{0};
  std::atomic<int> confirm_requests_{0};
  std::atomic<int> issued_{0};
  std::atomic<long long> token_lifetime_{3599};
  std::atomic<bool> hang_token_{false};
};

}  // namespace orva_test

namespace orva_test {

// A loopback Speech-to-Text v1 (long-running recognition, operations) and Cloud Storage JSON API (media
// upload, delete) that accept only tokens issued by `auth`:
//   orva_test::GoogleCloudTestServer cloud(google);   cloud.add_bucket("audio");
//   orva_clients::testing::ScopedGoogleCloudEndpoints ep(cloud.base_url(), cloud.base_url());
// Errors are shaped as the services shape them ({"error": {"code", "message", "status", "errors"}}).
// A recognition whose audio names a gs:// URI fails with NOT_FOUND unless that object exists.
// The sample rate in a FLAC stream's STREAMINFO block, or 0 when the bytes are no FLAC.
unsigned flac_sample_rate(std::string_view flac);
// Standard (padded) base64 text decoded.
std::string base64_decode(std::string text);

class GoogleCloudTestServer : public LoopbackServer {
 public:
  // How the next operations end.
  struct Operation {
    orva_core::Json response = orva_core::Json{{"results", orva_core::Json::array()}};
    int polls_until_done = 0;  // polls answered with done=false first
    int error_code = 0;        // a google.rpc.Code: the operation ends in that error
    bool never_done = false;
  };

  explicit GoogleCloudTestServer(const GoogleTestServer& auth);
  ~GoogleCloudTestServer() override { stop(); }

  void add_bucket(const std::string& name, bool writable = true);
  void set_operation(Operation op);
  // The recognize call itself answers with this HTTP status and REST status (0: normally again).
  void fail_recognize(int status, const std::string& rest_status);
  // Deleting objects answers with this status from now on (0: normal).
  void fail_delete(int status) { delete_failure_ = status; }
  // How the next upload fails once its body has been read whole, as an upload whose body went out can fail:
  // once its object is stored, its answer never comes (until the client closes the connection, a held
  // request), its connection is reset, or it answers with `status`; or it answers with `status` storing
  // nothing, for the next `count` uploads (a client's retries). `on_stored` runs once the object is stored (the
  // moment to cancel the client).
  enum class UploadFailure { no_answer, reset, status, status_unstored };
  void fail_next_upload(UploadFailure how, std::function<void()> on_stored = {}, int status = 503, int count = 1);

  [[nodiscard]] std::vector<orva_core::Json> recognize_bodies() const;
  // Objects of a bucket, name to content.
  [[nodiscard]] std::map<std::string, std::string> objects(const std::string& bucket) const;
  [[nodiscard]] int polls() const noexcept { return polls_.load(); }
  [[nodiscard]] int uploads() const noexcept { return uploads_.load(); }
  [[nodiscard]] int deletes() const noexcept { return deletes_.load(); }
  // The object names of every upload and every deletion asked for so far, in order (whether it was stored or
  // found).
  [[nodiscard]] std::vector<std::string> uploaded_names() const;
  [[nodiscard]] std::vector<std::string> deleted_names() const;

 private:
  const GoogleTestServer& auth_;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<bool, std::map<std::string, std::string>>> buckets_;
  Operation next_;
  std::map<std::string, std::pair<Operation, int>> operations_;  // name -> (behaviour, polls so far)
  std::optional<std::pair<int, std::string>> recognize_failure_;
  struct UploadScript {
    UploadFailure how;
    std::function<void()> on_stored;
    int status;
    int count;
  };
  std::optional<UploadScript> upload_failure_;
  std::vector<std::string> uploaded_names_;
  std::vector<std::string> deleted_names_;
  std::vector<orva_core::Json> recognize_bodies_;
  std::atomic<int> polls_{0};
  std::atomic<int> uploads_{0};
  std::atomic<int> deletes_{0};
  std::atomic<int> delete_failure_{0};
};

}  // namespace orva_test
