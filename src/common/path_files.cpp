#include "common/path_files.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/ignoring_case.h"

namespace common {

std::optional<std::string> readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> parsePathFields(const std::string& text) {
  std::vector<std::string> fields;
  size_t i = 0, n = text.size();
  auto isLineEnd = [](char c) { return c == '\r' || c == '\n'; };
  while (i < n) {
    while (i < n && (text[i] == ' ' || text[i] == '\t' || isLineEnd(text[i]))) ++i;
    if (i >= n) break;
    std::string field;
    if (text[i] == '"') {
      size_t close = text.find('"', i + 1);
      if (close == std::string::npos) close = n;
      field = text.substr(i + 1, close - i - 1);
      i = close + 1;
      // Whatever stands between the closing quote and the separator is passed over.
      while (i < n && text[i] != ',' && !isLineEnd(text[i])) ++i;
    } else {
      size_t start = i;
      while (i < n && text[i] != ',' && !isLineEnd(text[i])) ++i;
      field = text.substr(start, i - start);
      while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.pop_back();
    }
    fields.push_back(field);
    if (i < n && text[i] == ',') ++i;
  }
  return fields;
}

bool writePathFile(const std::string& path, const std::vector<std::string>& paths) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  for (size_t i = 0; i < paths.size(); ++i) out << (i ? "," : "") << '"' << paths[i] << '"';
  out << "\r\n";
  out.close();
  return static_cast<bool>(out);
}

std::string FileBeside(const std::string& path, const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(path).parent_path();
  const fs::path exact = folder / name;
  std::error_code ec;
  if (fs::exists(exact, ec)) return exact.string();
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end; it.increment(ec))
    if (EqualIgnoringCase(it->path().filename().string(), name)) return (folder / it->path().filename()).string();
  return exact.string();
}

}  // namespace common
