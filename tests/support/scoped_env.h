// Sets (or, for std::nullopt, removes) an environment variable for one scope and puts
// back what was there before. Test main thread only (the environment is process-wide).
#pragma once
#include <optional>
#include <string>

class ScopedEnv {
  public:
    ScopedEnv(const char *name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    const char *name_;
    std::optional<std::string> old_;
};
