// tests/support/google_servers.hpp: a loopback Google token endpoint, Drive API and Drive web download.
//   orva_test::GoogleTestServer google;                 // generates its own RSA test key
//   auto key = google.write_key_file(dir.path());       // service-account JSON, token_uri on loopback
//   orva_clients::testing::ScopedGoogleEndpoints ep(google.base_url(), google.base_url());
// The token endpoint verifies each JWT assertion (RS256) with the key's public half; the Drive API
// requires the token it issued.
#pragma once

#include <filesystem>
#include <string>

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
  void set_direct(const std::string& id, Direct behaviour, std::string bytes = {});

  [[nodiscard]] int token_requests() const noexcept { return token_requests_.load(); }
  [[nodiscard]] int api_requests() const noexcept { return api_requests_.load(); }
  [[nodiscard]] int direct_requests() const noexcept { return direct_requests_.load(); }
  [[nodiscard]] int confirm_requests() const noexcept { return confirm_requests_.load(); }
  [[nodiscard]] std::string last_scope() const;

  static constexpr const char* kClientEmail = "reader@orva-test.iam.gserviceaccount.com";

 private:
  TestRsaKey key_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> api_files_;
  std::map<std::string, std::pair<int, std::string>> api_failures_;
  std::vector<std::string> api_hangs_;
  std::map<std::string, std::pair<Direct, std::string>> direct_;
  std::string last_scope_;
  std::atomic<int> token_requests_{0};
  std::atomic<int> api_requests_{0};
  std::atomic<int> direct_requests_{0};
  std::atomic<int> confirm_requests_{0};
  std::atomic<int> issued_{0};
};

}  // namespace orva_test
