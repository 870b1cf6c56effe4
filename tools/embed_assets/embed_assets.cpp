// Build-time tool: compresses every file below a directory with Brotli and writes a C++
// source holding them as a platform::AssetTable.
//
//   velnor_embed_assets --root DIR --out FILE.cpp --name FUNCTION
//
// defines `platform::AssetTable velnor_assets::FUNCTION()`. The output is rewritten only
// when an input changed, so an unchanged page set costs no recompilation.

#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Input {
    std::string path;  // relative, '/'-separated
    std::string data;
};

std::string_view mime_of(std::string_view path) {
    const auto dot = path.rfind('.');
    std::string ext = dot == std::string_view::npos ? "" : std::string(path.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    struct Entry {
        std::string_view ext, mime;
    };
    static constexpr Entry kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"txt", "text/plain; charset=utf-8"},
        {"wasm", "application/wasm"},
    };
    for (const auto& t : kTypes) {
        if (t.ext == ext) return t.mime;
    }
    return "application/octet-stream";
}

bool read_file(const fs::path& file, std::string& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    out = std::move(buffer).str();
    return !in.bad();
}

std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string compress(const std::string& data, bool text) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
    std::size_t out_size = out.size();
    const bool ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                                          text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, data.size(),
                                          reinterpret_cast<const std::uint8_t*>(data.data()), &out_size,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (!ok) return {};
    out.resize(out_size);
    return out;
}

void write_literal(std::ostream& os, const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    os << '"';
    std::size_t column = 0;
    for (unsigned char c : bytes) {
        os << "\\x" << kHex[c >> 4] << kHex[c & 15];
        if (++column == 40) {
            os << "\"\n    \"";
            column = 0;
        }
    }
    os << '"';
}

bool valid_identifier(std::string_view name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

int usage() {
    std::cerr << "usage: velnor_embed_assets --root DIR --out FILE.cpp --name FUNCTION\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root, out;
    std::string name;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--root")
            root = argv[i + 1];
        else if (flag == "--out")
            out = argv[i + 1];
        else if (flag == "--name")
            name = argv[i + 1];
        else
            return usage();
    }
    if (root.empty() || out.empty() || !valid_identifier(name)) return usage();

    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        std::cerr << "embed_assets: " << root.string() << " is not a directory\n";
        return 1;
    }
    std::vector<Input> inputs;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        Input input;
        input.path = fs::relative(it->path(), root).generic_string();
        if (!read_file(it->path(), input.data)) {
            std::cerr << "embed_assets: cannot read " << it->path().string() << "\n";
            return 1;
        }
        inputs.push_back(std::move(input));
    }
    if (ec) {
        std::cerr << "embed_assets: " << root.string() << ": " << ec.message() << "\n";
        return 1;
    }
    std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.path < b.path; });

    std::uint64_t hash = 14695981039346656037ull;
    hash = fnv1a(hash, name);
    for (const auto& input : inputs) {
        hash = fnv1a(fnv1a(hash, input.path), std::to_string(input.data.size()));
        hash = fnv1a(hash, input.data);
    }
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "// embed_assets inputs %016llx",
                  static_cast<unsigned long long>(hash));
    {
        std::ifstream existing(out);
        std::string first;
        if (existing && std::getline(existing, first) && first == stamp) return 0;
    }

    std::ostringstream os;
    os << stamp << "\n// Generated at build time; do not edit.\n"
       << "#include \"platform/shell.hpp\"\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto mime = mime_of(inputs[i].path);
        const bool text =
            mime.rfind("text/", 0) == 0 || mime == "application/json" || mime == "image/svg+xml";
        const std::string packed = compress(inputs[i].data, text);
        if (packed.empty() && !inputs[i].data.empty()) {
            std::cerr << "embed_assets: compression failed for " << inputs[i].path << "\n";
            return 1;
        }
        os << "const char kAsset" << i << "[] =\n    ";
        write_literal(os, packed);
        os << ";\nconstexpr std::size_t kAsset" << i << "Size = " << packed.size() << ";\n\n";
    }
    os << "const platform::EmbeddedAsset kTable[] = {\n";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        os << "    {";
        write_literal(os, inputs[i].path);
        os << ", \"" << mime_of(inputs[i].path) << "\", "
           << "{reinterpret_cast<const unsigned char*>(kAsset" << i << "), kAsset" << i << "Size}, "
           << inputs[i].data.size() << "},\n";
    }
    if (inputs.empty()) os << "    {},\n";
    os << "};\n\n} // namespace\n\nnamespace velnor_assets {\n\nplatform::AssetTable " << name
       << "();\nplatform::AssetTable " << name << "() {\n  return platform::AssetTable(kTable, "
       << inputs.size() << ");\n}\n\n} // namespace velnor_assets\n";

    fs::create_directories(out.parent_path(), ec);
    const fs::path tmp = out.string() + ".tmp";
    {
        std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
        file << os.str();
        if (!file.flush()) {
            std::cerr << "embed_assets: cannot write " << tmp.string() << "\n";
            return 1;
        }
    }
    fs::rename(tmp, out, ec);
    if (ec) {
        std::cerr << "embed_assets: " << out.string() << ": " << ec.message() << "\n";
        return 1;
    }
    return 0;
}
