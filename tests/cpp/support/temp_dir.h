#pragma once
// A fresh folder under the system's temporary folder, removed with everything
// in it when dropped. It is the folder's path, so `dir / "name"` works.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace kxtest {

class TempDir : public std::filesystem::path {
public:
    explicit TempDir(const std::string& prefix) : std::filesystem::path(make(prefix)) {}
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(*this, ignored);
    }

private:
    static std::filesystem::path make(const std::string& prefix) {
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto path = std::filesystem::temp_directory_path() / (prefix + "_" + std::to_string(random()));
            if (std::filesystem::create_directory(path)) return path;
        }
        std::abort();
    }
};

}  // namespace kxtest
