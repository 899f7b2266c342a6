#pragma once
// Owning references to COM objects and COM-allocated memory.
#include <objbase.h>

#include <utility>

namespace vantorell::win {

// Holds one reference to a COM interface and releases it on destruction.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ComRef(ComRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // For out-parameters: releases what is held and hands out the slot.
  T** put() {
    reset();
    return &ptr_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  // A second reference to the same object.
  ComRef share() const {
    ComRef other;
    if (ptr_ != nullptr) {
      ptr_->AddRef();
      other.ptr_ = ptr_;
    }
    return other;
  }
  void reset() {
    if (ptr_ != nullptr) std::exchange(ptr_, nullptr)->Release();
  }

 private:
  T* ptr_ = nullptr;
};

// Frees memory handed out by COM (CoTaskMemAlloc) on destruction.
template <typename T>
class CoTaskPtr {
 public:
  CoTaskPtr() = default;
  ~CoTaskPtr() { CoTaskMemFree(ptr_); }
  CoTaskPtr(const CoTaskPtr&) = delete;
  CoTaskPtr& operator=(const CoTaskPtr&) = delete;
  CoTaskPtr(CoTaskPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  CoTaskPtr& operator=(CoTaskPtr&& other) noexcept {
    if (this != &other) CoTaskMemFree(std::exchange(ptr_, std::exchange(other.ptr_, nullptr)));
    return *this;
  }

  T* get() const { return ptr_; }
  T** put() {
    CoTaskMemFree(std::exchange(ptr_, nullptr));
    return &ptr_;
  }

 private:
  T* ptr_ = nullptr;
};

// Joins the multithreaded apartment on the calling thread. The result is
// deliberately ignored: a thread already in another apartment goes on in it.
inline void join_multithreaded_apartment() { (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED); }

}  // namespace vantorell::win
