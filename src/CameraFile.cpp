#include "CameraFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ModelReading.h"
#include "Replace.h"

bool writeCameraFile(const std::string& path, const CModelImage& image, std::string* error) {
  std::string text = std::to_string(image.width) + " " + std::to_string(image.height) + "\n";
  for (const auto& row : image.P) {
    for (int c = 0; c < 4; ++c) text += exactNumber(row[c]) + (c < 3 ? " " : "\n");
  }
  return replaceFile(
      path,
      [&text](const std::string& temp, std::string* why) {
        std::FILE* out = std::fopen(temp.c_str(), "wb");
        if (out == nullptr) {
          *why = temp + ": cannot create: " + std::strerror(errno);
          return false;
        }
        const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
        const int err = errno;
        if (std::fclose(out) != 0 || !written) {
          *why = temp + ": cannot write: " + std::strerror(written ? errno : err);
          return false;
        }
        return true;
      },
      error);
}
