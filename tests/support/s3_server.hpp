// tests/support/s3_server.hpp: an S3-compatible loopback server (path-style GetObject).
//   orva_test::S3TestServer s3;  s3.add_credentials("AKID", "secret");  s3.put_object("media", "a/cat.png", png);
//   env.set("AWS_ENDPOINT_URL_S3", s3.base_url());
// Every request's Signature V4 is verified against the registered secret; failures are answered with
// the service's XML error bodies (InvalidAccessKeyId, SignatureDoesNotMatch, AccessDenied, NoSuchBucket,
// NoSuchKey, or a scripted error).
#pragma once

#include <string>
#include <vector>

#include "support/http_servers.hpp"

namespace orva_test {

class S3TestServer : public LoopbackServer {
 public:
  S3TestServer();
  ~S3TestServer() override { stop(); }

  // Registers a key pair; with `session_token`, requests must carry it.
  void add_credentials(const std::string& access_key_id, const std::string& secret,
                       const std::string& session_token = {});
  void add_bucket(const std::string& bucket);
  void put_object(const std::string& bucket, const std::string& key, std::string bytes);
  // Answers every request of `access_key_id` with AccessDenied.
  void deny(const std::string& access_key_id);
  // Answers requests for `key` with this status and error code.
  void fail_key(const std::string& key, int status, const std::string& code);
  // Answers the next requests for `key` with these errors, one per request, before serving normally.
  void script_errors(const std::string& key, std::vector<std::pair<int, std::string>> errors);
  // Access key ids of the requests received, in order ("" for unsigned ones).
  [[nodiscard]] std::vector<std::string> callers() const;
  // Keys (decoded) of the requests received, in order.
  [[nodiscard]] std::vector<std::string> requested_keys() const;

 private:
  struct Creds {
    std::string secret;
    std::string token;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Creds> creds_;
  std::map<std::string, std::map<std::string, std::string>> buckets_;
  std::vector<std::string> denied_;
  std::map<std::string, std::pair<int, std::string>> failing_;
  std::map<std::string, std::vector<std::pair<int, std::string>>> scripted_;
  std::vector<std::string> callers_;
  std::vector<std::string> keys_;
};

}  // namespace orva_test
