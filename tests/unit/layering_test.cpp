// The library's modules include each other without a cycle. A module is a header with the
// sources named after it (a source with no header of its name belongs to the header it
// includes first, the one it implements); a private header without a source of its own belongs
// to every module that includes it, so what it includes counts as theirs. A cycle would mean two
// modules that can only be understood, built and tested together.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

struct SourceFile {
  fs::path path;
  std::string layer;
  std::string stem;                   // the name without _posix / _win32
  std::vector<std::string> includes;  // names of the library's headers, in order
};

std::string stem_of(const fs::path& p) {
  std::string s = p.stem().string();
  for (const std::string suffix : {"_posix", "_win32"}) {
    if (s.size() > suffix.size() && s.ends_with(suffix)) s.resize(s.size() - suffix.size());
  }
  return s;
}

std::vector<SourceFile> library_files(const fs::path& src) {
  std::vector<SourceFile> files;
  const std::regex include(R"(#include\s+["<](?:dwx/)?(?:platform/)?([A-Za-z0-9_]+\.h)[">])");
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    const fs::path relative = fs::relative(entry.path(), src);
    if (relative.begin()->string() == "zib" || entry.path().filename() == "layer_link_check.cpp") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    SourceFile file{entry.path(), relative.begin()->string(), stem_of(entry.path()), {}};
    for (std::sregex_iterator it(body.begin(), body.end(), include), end; it != end; ++it) {
      file.includes.push_back((*it)[1]);
    }
    files.push_back(std::move(file));
  }
  return files;
}

// The include cycles between modules, each as the modules on it.
std::vector<std::vector<std::string>> module_cycles(const fs::path& src) {
  const auto files = library_files(src);
  std::map<std::string, const SourceFile*> header;  // file name -> header
  std::set<std::string> sourced;                    // stems that have a source
  for (const auto& f : files) {
    if (f.path.extension() == ".h") header[f.path.filename().string()] = &f;
    if (f.path.extension() == ".cpp") sourced.insert(f.stem);
  }
  auto module_of_header = [&](const SourceFile& h) { return h.layer + "/" + h.stem; };
  auto orphan = [&](const SourceFile& h) {
    return h.path.generic_string().find("/include/") == std::string::npos && !sourced.contains(h.stem);
  };
  std::map<std::string, std::set<std::string>> uses;
  for (const auto& f : files) {
    if (f.path.extension() == ".h" && orphan(f)) continue;
    std::string module = f.layer + "/" + f.stem;
    if (f.path.extension() == ".cpp" && !header.contains(f.stem + ".h")) {
      for (const auto& name : f.includes) {
        if (header.contains(name)) {
          module = module_of_header(*header.at(name));
          break;
        }
      }
    }
    std::set<std::string> seen;
    std::function<void(const SourceFile&)> follow = [&](const SourceFile& from) {
      for (const auto& name : from.includes) {
        if (!header.contains(name)) continue;  // the standard library's, or another project's
        const SourceFile& to = *header.at(name);
        if (orphan(to)) {
          if (seen.insert(name).second) follow(to);
        } else if (module_of_header(to) != module) {
          uses[module].insert(module_of_header(to));
        }
      }
    };
    follow(f);
  }
  // Modules on a cycle: those from which a module they use leads back to them.
  std::vector<std::vector<std::string>> cycles;
  std::set<std::string> reported;
  for (const auto& [module, direct] : uses) {
    if (reported.contains(module)) continue;
    std::set<std::string> reach;
    std::vector<std::string> todo(direct.begin(), direct.end());
    while (!todo.empty()) {
      const std::string next = todo.back();
      todo.pop_back();
      if (!reach.insert(next).second) continue;
      if (auto it = uses.find(next); it != uses.end()) todo.insert(todo.end(), it->second.begin(), it->second.end());
    }
    if (!reach.contains(module)) continue;
    std::vector<std::string> cycle;
    for (const auto& other : reach) {
      if (other == module) continue;
      std::set<std::string> back;
      std::vector<std::string> again(uses[other].begin(), uses[other].end());
      while (!again.empty()) {
        const std::string next = again.back();
        again.pop_back();
        if (!back.insert(next).second) continue;
        if (auto it = uses.find(next); it != uses.end())
          again.insert(again.end(), it->second.begin(), it->second.end());
      }
      if (back.contains(module)) cycle.push_back(other);
    }
    cycle.push_back(module);
    for (const auto& m : cycle) reported.insert(m);
    std::sort(cycle.begin(), cycle.end());
    cycles.push_back(cycle);
  }
  return cycles;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " -> ") + n;
  return out;
}

TEST(Layering, NoIncludeCycleBetweenModules) {
#ifdef _WIN32
  GTEST_SKIP() << "the sources are read by the native build's tests";
#endif
  const fs::path src = fs::path(DWX_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  const auto cycles = module_cycles(src);
  for (const auto& cycle : cycles) ADD_FAILURE() << "modules that include each other: " << joined(cycle);
  EXPECT_TRUE(cycles.empty());
}

// The check itself finds a cycle, through a private header without a source of its own too.
TEST(Layering, ACycleThroughAPrivateHeaderIsFound) {
  const fs::path root = fs::temp_directory_path() / "dwx-layering-test";
  fs::remove_all(root);
  auto write = [&](const fs::path& file, const std::string& text) {
    fs::create_directories((root / file).parent_path());
    std::ofstream(root / file) << text;
  };
  write("a/include/dwx/one.h", "#pragma once\n");
  write("a/one.cpp", "#include \"dwx/one.h\"\n#include \"steps.h\"\n");
  write("a/steps.h", "#include \"dwx/two.h\"\n");  // private, no source of its own
  write("a/include/dwx/two.h", "#pragma once\n");
  write("a/two.cpp", "#include \"dwx/two.h\"\n#include \"dwx/one.h\"\n");
  write("a/include/dwx/three.h", "#include \"dwx/one.h\"\n");
  const auto cycles = module_cycles(root);
  fs::remove_all(root);
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_EQ(joined(cycles.front()), "a/one -> a/two");
}

}  // namespace
