/*
 * Looks up headers by name ignoring ASCII case, and tells a request's handler once that its client
 * has gone. ClientWatch keeps the flag and the waiting callbacks under one mutex, and runs
 * callbacks only outside it: mark_gone runs those already registered, while on_gone runs a late
 * one at once on the caller's thread.
 */
#include "serve/http/http_message.h"

#include <algorithm>
#include <cctype>

namespace parvelin::serve {
namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // The first match in stored order wins, so a repeated header yields its earliest value.
    if (equal_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

void ClientWatch::on_gone(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!gone_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

bool ClientWatch::gone() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

void ClientWatch::mark_gone() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (gone_) return;
    gone_ = true;
    callbacks.swap(callbacks_);
  }
  for (auto& callback : callbacks) callback();
}

}  // namespace parvelin::serve
