#include <gtest/gtest.h>

#include "orva_clients/aws_sigv4.hpp"

namespace {

// The "get-vanilla" case of the AWS Signature Version 4 test suite.
TEST(SigV4, MatchesTheGetVanillaTestVector) {
  orva_clients::SigV4Request req;
  req.method = "GET";
  req.path = "/";
  req.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  req.payload_hash = orva_clients::sha256_hex("");
  req.region = "us-east-1";
  req.service = "service";
  req.amz_date = "20150830T123600Z";
  const auto r = orva_clients::sigv4_sign(req, "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  EXPECT_EQ(r.signed_headers, "host;x-amz-date");
  EXPECT_EQ(r.signature, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  EXPECT_EQ(
      r.authorization,
      "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
      "SignedHeaders=host;x-amz-date, Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

// The GetObject example of the S3 Signature Version 4 documentation.
TEST(SigV4, MatchesTheS3GetObjectExample) {
  orva_clients::SigV4Request req;
  req.method = "GET";
  req.path = "/test.txt";
  req.payload_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  req.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                 {"Range", "bytes=0-9"},
                 {"x-amz-content-sha256", req.payload_hash},
                 {"x-amz-date", "20130524T000000Z"}};
  req.region = "us-east-1";
  req.service = "s3";
  req.amz_date = "20130524T000000Z";
  const auto r = orva_clients::sigv4_sign(req, "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  EXPECT_EQ(r.signed_headers, "host;range;x-amz-content-sha256;x-amz-date");
  EXPECT_EQ(r.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, CanonicalQueryIsEncodedAndSorted) {
  EXPECT_EQ(orva_clients::sigv4_canonical_query({{"b", "2 3"}, {"a", "x/y"}, {"a", "1"}}), "a=1&a=x%2Fy&b=2%203");
}

}  // namespace
