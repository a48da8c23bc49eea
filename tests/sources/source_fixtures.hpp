// tests/sources/source_fixtures.hpp: small media fixtures and helpers for the media-source tests.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "orva_core/json.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/utils/source_utils.hpp"
#include "support/temp_dir.hpp"

namespace orva_test {

// A complete 1x1 PNG image.
inline std::string png_bytes() {
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
      0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF,
      0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  return std::string(reinterpret_cast<const char*>(kPng), sizeof kPng);
}

// A minimal PDF document.
inline std::string pdf_bytes() {
  return "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\n"
         "endobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

inline orva_multimodal::utils::MediaBytes as_bytes(const std::string& s) {
  return orva_multimodal::utils::MediaBytes(s.begin(), s.end());
}

inline std::string as_string(const orva_multimodal::utils::MediaBytes& b) {
  return std::string(b.begin(), b.end());
}

// Runs `fn`, expects it to throw `E`, and returns a copy of the error for further checks.
template <class E, class F>
E expect_error(F&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error: " << e.what();
    throw;
  }
  ADD_FAILURE() << "no error";
  throw std::runtime_error("no error");
}

}  // namespace orva_test
