// Writes its argv (one per line) and its environment to the file
// MORVEX_RECORD names: the far end of a relaunch in the tests.
#include <cstdlib>
#include <fstream>

extern char** environ;

int main(int argc, char** argv) {
  const char* path = std::getenv("MORVEX_RECORD");
  if (path == nullptr) return 1;
  std::ofstream out(std::string(path) + ".tmp");
  for (int i = 0; i < argc; ++i) out << "arg " << argv[i] << '\n';
  for (char** e = environ; *e != nullptr; ++e) out << "env " << *e << '\n';
  out.close();
  std::rename((std::string(path) + ".tmp").c_str(), path);
  return 0;
}
