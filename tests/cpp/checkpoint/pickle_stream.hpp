// A small assembler of pickle streams for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zephra::checkpoint::testing {

struct PickleStream {
  std::vector<std::uint8_t> bytes;

  PickleStream& op(std::uint8_t code) {
    bytes.push_back(code);
    return *this;
  }
  PickleStream& raw(std::initializer_list<std::uint8_t> b) {
    bytes.insert(bytes.end(), b);
    return *this;
  }
  PickleStream& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back((v >> (8 * i)) & 0xFF);
    return *this;
  }
  PickleStream& proto(std::uint8_t n = 2) { return op(0x80).raw({n}); }
  PickleStream& mark() { return op(0x28); }
  PickleStream& stop() { return op(0x2E); }
  PickleStream& none() { return op(0x4E); }
  PickleStream& str(const std::string& s) {
    op(0x58).u32(static_cast<std::uint32_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  PickleStream& integer(std::int32_t v) { return op(0x4A).u32(static_cast<std::uint32_t>(v)); }
  PickleStream& global(const std::string& module, const std::string& name) {
    op(0x63);
    bytes.insert(bytes.end(), module.begin(), module.end());
    bytes.push_back('\n');
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.push_back('\n');
    return *this;
  }
  PickleStream& empty_dict() { return op(0x7D); }
  PickleStream& empty_list() { return op(0x5D); }
  PickleStream& empty_tuple() { return op(0x29); }
  PickleStream& tuple() { return op(0x74); }
  PickleStream& tuple1() { return op(0x85); }
  PickleStream& tuple2() { return op(0x86); }
  PickleStream& tuple3() { return op(0x87); }
  PickleStream& reduce() { return op(0x52); }
  PickleStream& build() { return op(0x62); }
  PickleStream& setitem() { return op(0x73); }
  PickleStream& setitems() { return op(0x75); }
  PickleStream& append() { return op(0x61); }
  PickleStream& appends() { return op(0x65); }
  PickleStream& binput(std::uint8_t k) { return op(0x71).raw({k}); }
  PickleStream& binget(std::uint8_t k) { return op(0x68).raw({k}); }
  PickleStream& long_binput(std::uint32_t k) { return op(0x72).u32(k); }
  PickleStream& long_binget(std::uint32_t k) { return op(0x6A).u32(k); }
  PickleStream& persid() { return op(0x51); }
  // The persistent id PyTorch writes for a storage: ("storage", type, key, location, numel).
  PickleStream& storage(const std::string& type, const std::string& key, std::int32_t numel) {
    mark().str("storage").global("torch", type).str(key).str("cpu").integer(numel).tuple();
    return persid();
  }
};

}  // namespace zephra::checkpoint::testing
