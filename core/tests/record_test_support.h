// Reading one input as T on each of the three paths, for table-driven tests:
// each returns "ok" or the error text the path produced.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/json/record.h"

namespace zarp::json::testing {

template <class T>
std::string via_text(const std::string& text) {
  auto r = decode<T>(text);
  return r.ok() ? "ok" : r.error().text();
}

template <class T>
std::string via_tree(const std::string& text) {
  auto v = parse(text);
  if (!v.ok()) return "parse: " + v.error().text();
  auto r = from_value<T>(*v);
  return r.ok() ? "ok" : r.error().text();
}

template <class T>
std::string via_buffered(const std::string& text) {
  TextReader reader(text);
  auto v = read_buffered(reader);
  if (!v.ok()) return "parse: " + v.error().text();
  auto r = from_buffered<T>(*v);
  return r.ok() ? "ok" : r.error().text();
}

struct PathCase {
  std::string input;
  std::string text;      // expected on text reading
  std::string tree;      // expected on value reading
  std::string buffered;  // expected on buffered reading; empty: as value reading
};

struct PathReaders {
  std::string (*text)(const std::string&);
  std::string (*tree)(const std::string&);
  std::string (*buffered)(const std::string&);
};

// Checks every case on the three paths. The checking itself is compiled once
// (record_test_support.cpp); only the three small readers are per type.
void expect_on_every_path(const PathReaders& readers, const std::vector<PathCase>& cases);

template <class T>
void expect_on_every_path(const std::vector<PathCase>& cases) {
  expect_on_every_path(PathReaders{&via_text<T>, &via_tree<T>, &via_buffered<T>}, cases);
}

}  // namespace zarp::json::testing
