#pragma once
// A temporary volumes root ("Volumes") and home folder ("home") in one temporary folder, with
// FC_VOLUMES_ROOT and HOME pointing at them for the life of the object.
#include <filesystem>
#include <memory>
#include <string>

#include "common/chosen_paths.hpp"
#include "support/tempdir.hpp"

namespace fc::test {

class VolumesSandbox {
 public:
  VolumesSandbox()
      : vols((tmp / "Volumes").string()),
        home((tmp / "home").string()),
        env_v_(make_dirs(vols), "FC_VOLUMES_ROOT"),
        env_h_(make_dirs(home), "HOME") {}
  // The places chosen while it lived are forgotten with it.
  ~VolumesSandbox() { fc::chosen::forget_all(); }

  TempDir tmp;
  const std::string vols, home;

 private:
  struct Env {
    Env(const std::string& value, const char* name) : env(name, value) {}
    ScopedEnv env;
  };
  static const std::string& make_dirs(const std::string& p) {
    std::filesystem::create_directories(p);
    return p;
  }
  Env env_v_, env_h_;
};

}  // namespace fc::test
