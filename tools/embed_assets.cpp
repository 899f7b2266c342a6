// Build-time generator of the asset table: compresses every file of the web
// build with Brotli and writes a C++ source with the compressed bytes, the
// content-security-policy digests of its scripts and of index.html's inline
// style elements, the service addresses the build talks to (from
// .service-addresses, which the table leaves out), and the raw RGBA icons
// decoded from icons/.
//
//   embed_assets DIST_DIR OUTPUT_CPP [ICON16_PNG ICON32_PNG]
#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> brotli_compress(const std::vector<std::uint8_t>& input) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(input.size());
  if (out_size == 0) out_size = input.size() + 1024;
  std::vector<std::uint8_t> out(out_size);
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                            input.size(), input.data(), &out_size, out.data()) == BROTLI_FALSE) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool is_script(const fs::path& path) { return path.extension() == ".js" || path.extension() == ".mjs"; }

// Written by the web build: the addresses its page connects to, one a line.
// Build information, not a file of the page.
constexpr const char* kServiceAddressesFile = ".service-addresses";

// A policy source for some bytes: "'sha256-", the standard base64 form of
// their SHA-256 digest, and "'".
std::string digest_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  std::string encoded((digest_size + 2) / 3 * 4 + 1, '\0');  // EVP_EncodeBlock adds a NUL
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest,
                                      static_cast<int>(digest_size));
  encoded.resize(static_cast<std::size_t>(written));
  return "'sha256-" + encoded + "'";
}

std::string digest_source(const std::vector<std::uint8_t>& bytes) {
  return digest_source(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The digests of the text of every <style> element of a page, as a policy
// names them to allow the page's own inline styles and no other.
std::vector<std::string> inline_style_digests(const std::vector<std::uint8_t>& page) {
  const std::string_view html(reinterpret_cast<const char*>(page.data()), page.size());
  std::vector<std::string> digests;
  std::size_t at = 0;
  while ((at = html.find("<style", at)) != std::string_view::npos) {
    const std::size_t tag_end = html.find('>', at);
    // "<styles>" or the like is another element.
    const char after = at + 6 < html.size() ? html[at + 6] : '>';
    if (tag_end == std::string_view::npos) break;
    if (after != '>' && after != ' ' && after != '\t' && after != '\n') {
      at = tag_end;
      continue;
    }
    const std::size_t close = html.find("</style>", tag_end + 1);
    if (close == std::string_view::npos) throw std::runtime_error("an unclosed <style> element in index.html");
    digests.push_back(digest_source(html.substr(tag_end + 1, close - tag_end - 1)));
    at = close;
  }
  return digests;
}

// One address a line; blank lines and surrounding white space are dropped.
std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    lines.push_back(line.substr(first, line.find_last_not_of(" \t\r") - first + 1));
  }
  return lines;
}

void write_strings(std::ostream& out, const std::string& array, const std::string& fn,
                   const std::vector<std::string>& items) {
  out << "const std::string_view " << array << "[] = {\n";
  for (const auto& item : items) out << "  " << cpp_string(item) << ",\n";
  if (items.empty()) out << "  \"\",\n";
  out << "};\n";
  out << fmt::format("}}\nstd::span<const std::string_view> {}() {{ return {{{}, {}}}; }}\nnamespace {{\n", fn,
                     array, items.size());
}

std::vector<std::uint8_t> decode_png_rgba(const fs::path& path, std::uint32_t& width,
                                          std::uint32_t& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
    throw std::runtime_error("cannot decode " + path.string());
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
    throw std::runtime_error("cannot decode " + path.string());
  }
  width = image.width;
  height = image.height;
  return pixels;
}

void write_bytes(std::ostream& out, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  out << "alignas(16) const std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n";
    out << static_cast<unsigned>(bytes[i]) << ',';
  }
  if (bytes.empty()) out << "0";
  out << "\n};\n";
}

void write_icon(std::ostream& out, const std::string& fn, const std::string& name,
                const fs::path& png) {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  auto rgba = decode_png_rgba(png, w, h);
  write_bytes(out, name, rgba);
  out << fmt::format("}}\nRawIcon {}() {{ return {{{}, {}, {}, {}}}; }}\nnamespace {{\n", fn, name,
                     rgba.size(), w, h);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::cerr << "usage: embed_assets DIST_DIR OUTPUT_CPP [ICON16_PNG ICON32_PNG]\n";
    return 2;
  }
  try {
    const fs::path dist = argv[1];
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
      if (entry.is_regular_file() && entry.path() != dist / kServiceAddressesFile) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    // Only the web build records its addresses; a test page without them is
    // served without a policy.
    const fs::path addresses_file = dist / kServiceAddressesFile;
    const bool has_policy = fs::exists(addresses_file);
    const auto addresses = has_policy ? read_lines(addresses_file) : std::vector<std::string>{};

    const fs::path out_path = argv[2];
    fs::create_directories(out_path.parent_path());
    std::ofstream out(out_path.string() + ".tmp", std::ios::binary);
    out << "// Generated by embed_assets. Do not edit.\n"
           "#include \"core/framework/assets.hpp\"\n\n"
           "namespace vantorell::framework {\nnamespace {\n";
    std::vector<std::string> keys;
    std::vector<std::string> digests;
    std::vector<std::string> style_digests;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto bytes = read_file(files[i]);
      write_bytes(out, fmt::format("kAsset{}", i), brotli_compress(bytes));
      keys.push_back("/" + fs::relative(files[i], dist).generic_string());
      if (is_script(files[i])) digests.push_back(digest_source(bytes));
      if (keys.back() == "/index.html") style_digests = inline_style_digests(bytes);
    }
    out << "const EmbeddedAsset kTable[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      out << fmt::format("  {{{}, kAsset{}, sizeof(kAsset{})}},\n", cpp_string(keys[i]), i, i);
    }
    if (files.empty()) out << "  {\"\", nullptr, 0},\n";
    out << "};\n";
    out << fmt::format("}}\nstd::span<const EmbeddedAsset> asset_table() {{ return {{kTable, {}}}; }}\nnamespace {{\n",
                       files.size());
    write_strings(out, "kScriptDigests", "script_digests", digests);
    write_strings(out, "kInlineStyleDigests", "inline_style_digests", style_digests);
    write_strings(out, "kServiceAddresses", "service_addresses", addresses);
    out << fmt::format("}}\nbool page_has_policy() {{ return {}; }}\nnamespace {{\n", has_policy);
    if (argc == 5) {
      write_icon(out, "default_window_icon", "kWindowIcon", argv[3]);
      write_icon(out, "tray_icon", "kTrayIcon", argv[4]);
    }
    out << "}\n}  // namespace vantorell::framework\n";
    out.close();
    // An unchanged table keeps its file (and its time stamp), so a rebuild with
    // the same interface recompiles and relinks nothing.
    const fs::path tmp_path = out_path.string() + ".tmp";
    if (fs::exists(out_path) && read_file(out_path) == read_file(tmp_path)) {
      fs::remove(tmp_path);
      std::cout << "asset table unchanged (" << files.size() << " assets from " << dist << ")\n";
      return 0;
    }
    fs::rename(tmp_path, out_path);
    std::cout << "embedded " << files.size() << " assets from " << dist << "\n";
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
