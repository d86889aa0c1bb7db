// Digests one file the way the library does and prints the text and the
// processor seconds it took: hash_file METHOD PATH, METHOD one of sha1, sha256,
// sha512, hash (object digest), content (BLAKE3) or upload (object and
// content digest from one read).
#include <ctime>
#include <cstdio>
#include <string>

#include "kxlib/digest.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: hash_file METHOD PATH\n");
        return 2;
    }
    std::string method = argv[1];
    std::string path = argv[2];
    std::clock_t start = std::clock();
    kxlib::Result<std::string> digest;
    if (method == "content") {
        digest = kxlib::content_digest(path);
    } else if (method == "upload") {
        auto both = kxlib::upload_digests(path);
        digest = both ? kxlib::Result<std::string>(both->object + " " + both->content)
                      : kxlib::Result<std::string>(kxlib::fail(both.error()));
    } else {
        digest = kxlib::file_digest(path, method);
    }
    double seconds = double(std::clock() - start) / CLOCKS_PER_SEC;
    if (!digest) {
        std::fprintf(stderr, "%s\n", digest.error().c_str());
        return 1;
    }
    std::printf("%s %.6f\n", digest->c_str(), seconds);
    return 0;
}
