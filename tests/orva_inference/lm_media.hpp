// Small real media for the invoker tests: libmagic recognises each by its content.
#pragma once

#include <string>

#include "orva_inference/schema/attachment.hpp"

namespace orva_inference_test {

// A 1x1 PNG, followed by `padding` bytes (still image/png to a sniffer) to make it as large as needed.
inline orva_inference::Attachment png(std::size_t padding = 0, std::optional<std::string> filename = "cat.png") {
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
      0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xc9,
      0xfe, 0x92, 0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  std::vector<std::uint8_t> bytes(std::begin(kPng), std::end(kPng));
  bytes.resize(bytes.size() + padding, 0x5a);
  return orva_inference::Attachment::from_bytes(std::move(bytes), std::move(filename));
}

inline orva_inference::Attachment bytes_of(std::string data, std::optional<std::string> filename = std::nullopt) {
  return orva_inference::Attachment::from_bytes(orva_inference::SharedBytes::copy_of(std::string_view(data)),
                                                std::move(filename));
}

// A WAV file of 100 ms of silence (8 kHz, 16 bit, mono).
inline orva_inference::Attachment wav() {
  const std::uint32_t data_size = 1600;
  std::string b = "RIFF";
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const auto u16 = [&](std::uint16_t v) {
    for (int i = 0; i < 2; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  u32(36 + data_size);
  b += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(8000);
  u32(16000);
  u16(2);
  u16(16);
  b += "data";
  u32(data_size);
  b.append(data_size, '\0');
  return bytes_of(b, "a.wav");
}

inline orva_inference::Attachment pdf() {
  return bytes_of("%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n", "doc.pdf");
}

inline orva_inference::Attachment zip() {
  return bytes_of(std::string("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10) + std::string(64, 'x'), "a.zip");
}

}  // namespace orva_inference_test
