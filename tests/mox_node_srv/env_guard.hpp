#pragma once
// Sets (or unsets) one environment variable for the life of a test scope and restores it after.

#include <cstdlib>
#include <optional>
#include <string>

class Env {
 public:
  Env(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~Env() {
    if (saved_) setenv(name_, saved_->c_str(), 1);
    else unsetenv(name_);
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};
