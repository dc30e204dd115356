// The built bundle as a host meets it: ambrel-host loads it as a child
// process, and its library exports the entry points and nothing of the
// frameworks linked into it.

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/plugin/tests/HostProcess.h"
#include "orvanta/plugin/tests/PluginTestSupport.h"

using namespace OrvantaAmbrelPluginTest;

namespace {

template <typename T>
bool readAt(std::ifstream& in, std::uint64_t offset, T* out, std::size_t count = 1) {
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(sizeof(T) * count));
  return bool(in);
}

// The names of the symbols that the library's dynamic symbol table defines
// and makes visible to others (global, weak or unique; default or protected).
std::optional<std::set<std::string>> exportedSymbols(const std::string& library) {
  std::ifstream in(library, std::ios::binary);
  Elf64_Ehdr header{};
  if (!readAt(in, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr))
    return std::nullopt;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!readAt(in, header.e_shoff, sections.data(), sections.size())) return std::nullopt;
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type != SHT_DYNSYM) continue;
    if (section.sh_entsize != sizeof(Elf64_Sym) || section.sh_link >= sections.size())
      return std::nullopt;
    std::vector<Elf64_Sym> symbols(section.sh_size / sizeof(Elf64_Sym));
    const Elf64_Shdr& names = sections[section.sh_link];
    std::string text(names.sh_size, '\0');
    if (!readAt(in, section.sh_offset, symbols.data(), symbols.size()) ||
        !readAt(in, names.sh_offset, text.data(), text.size()))
      return std::nullopt;
    std::set<std::string> out;
    for (const Elf64_Sym& symbol : symbols) {
      const unsigned binding = ELF64_ST_BIND(symbol.st_info);
      const unsigned visibility = ELF64_ST_VISIBILITY(symbol.st_other);
      if (symbol.st_shndx == SHN_UNDEF || symbol.st_name >= text.size()) continue;
      if (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) continue;
      if (visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
      out.insert(text.c_str() + symbol.st_name);
    }
    return out;
  }
  return std::set<std::string>{};
}

TEST(PluginBundle, LoadsInTheHostAndExportsItsEntryPointsAlone) {
  TempDir dir;
  const EnvironmentChanges environment = {
      {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
      {"XDG_DATA_HOME", (dir.path() / "data").string()},
      {"ORVANTA_KEYCHAIN", "file"},
  };
  auto run = runHostProcess(AMBREL_HOST_BINARY, {"--plugin", ORVANTA_PLUGIN_BUNDLE, "actions"}, "",
                            environment, 60s);
  ASSERT_EQ(run.status, 0) << run;
  // The action is named after the bundle's identifier, found from the library,
  // and carries the bundle's icon.
  const auto icon = std::filesystem::file_size(std::filesystem::path(ORVANTA_PLUGIN_BUNDLE) /
                                               "Contents/Resources/OrvantaAmbrelPluginIcon.icns");
  EXPECT_EQ(run.out,
            "Publish to Orvanta (com.orvanta.AmbrelPlugin.publishToOrvantaAction)\n"
            "  icon: " +
                std::to_string(icon) + " bytes\n")
      << run;

  auto exported = exportedSymbols(ORVANTA_PLUGIN_LIBRARY);
  ASSERT_TRUE(exported) << "cannot read the dynamic symbols of " << ORVANTA_PLUGIN_LIBRARY;
  EXPECT_EQ(*exported, (std::set<std::string>{"OVAXPluginCreate", "OVAXPluginDestroy"}));
}

// A bundle keeps its own copy of the platform layer, whose main queue the
// host's main thread services through the host's hook while a command runs:
// a worker's synchronous hop to it returns, and notices posted from it
// arrive.
TEST(PluginBundle, TheHostServicesTheBundlesMainQueueWhileACommandRuns) {
  TempDir dir;
  const EnvironmentChanges environment = {
      {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
      {"XDG_DATA_HOME", (dir.path() / "data").string()},
  };
  auto run = runHostProcess(AMBREL_HOST_BINARY, {"--plugin", MAIN_QUEUE_PROBE_BUNDLE, "actions"},
                            "", environment, 90s);
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_EQ(run.out,
            "sync hop: returned from the main queue (probe)\n"
            "notices: 100 of 100 delivered (probe)\n")
      << run;
}

// The layout an installed tree has: bin/ambrel-host a relative link to the
// executable, which lies beside its Info.plist and its plug-ins folder. The
// host loads the bundle from there, wherever the tree lies, unless --plugin
// names another.
TEST(PluginBundle, TheHostLoadsTheBundleOfItsPluginsFolderUnlessToldAnother) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path host = fs::path(AMBREL_HOST_BINARY);
  const fs::path folder = dir.path() / "moved/lib/ambrel";
  fs::create_directories(folder / "plugins");
  fs::create_directories(dir.path() / "moved/bin");
  fs::copy_file(host, folder / "ambrel-host");
  fs::copy_file(host.parent_path() / "Info.plist", folder / "Info.plist");
  fs::create_directory_symlink(ORVANTA_PLUGIN_BUNDLE,
                               folder / "plugins" / fs::path(ORVANTA_PLUGIN_BUNDLE).filename());
  fs::create_symlink("../lib/ambrel/ambrel-host", dir.path() / "moved/bin/ambrel-host");
  const EnvironmentChanges environment = {
      {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
      {"XDG_DATA_HOME", (dir.path() / "data").string()},
      {"ORVANTA_KEYCHAIN", "file"},
  };
  const std::string linked = (dir.path() / "moved/bin/ambrel-host").string();

  auto run = runHostProcess(linked, {"--help"}, "", environment, 60s);
  const fs::path expected = fs::canonical(folder) / "plugins/OrvantaAmbrelPlugin.bundle";
  EXPECT_TRUE(run.says("(default: " + expected.string() + ")")) << run;
  run = runHostProcess(linked, {"actions"}, "", environment, 60s);
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_EQ(
      run.out.rfind("Publish to Orvanta (com.orvanta.AmbrelPlugin.publishToOrvantaAction)\n", 0),
      0u)
      << run;

  const std::string elsewhere = (dir.path() / "none.bundle").string();
  run = runHostProcess(linked, {"--plugin", elsewhere, "actions"}, "", environment, 60s);
  EXPECT_EQ(run.status, 1) << run;
  EXPECT_TRUE(run.says("No plug-in bundle at " + elsewhere + ".")) << run;
}

}  // namespace
