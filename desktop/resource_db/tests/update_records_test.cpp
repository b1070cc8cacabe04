// The records that the search database reads from the daemon's update
// messages, read by the one batch reader: what it accepts and refuses.
#include <gtest/gtest.h>

#include "desktop/resource_db/tests/daemon_fixture.h"

namespace zarp::resource_db::testing {
namespace {

// A batch of one project update whose `update` is `change`.
std::string batch_with(const std::string& change) {
  // `change` is pasted in as raw JSON, so a caller can pass text that is well formed but not a
  // valid update. The closing text ends, in order, the Project object, `kind`, the one update and
  // the batch array.
  return R"([{"id":")" + to_string(rid(1)) + R"(","parent":")" + to_string(rid(2)) +
         R"(","kind":{"Project":{"project":null,"path":"/p","update":)" + change + "}}}]";
}
// Wraps `update` as a change to the container at "/", so that a refusal in a case comes from
// `update` itself and not from the path around it.
std::string container_update(const std::string& update) {
  return batch_with(R"({"Container":{"path":"/","update":)" + update + "}}");
}
// `g` is the whole graph value, brackets or braces included, because the reader takes a graph as
// an array as well as an object.
std::string graph(const std::string& g) { return batch_with(R"({"Graph":{"Created":)" + g + "}}"); }
std::string assets(const std::string& asset) { return container_update(R"({"Assets":{"Modified":[)" + asset + "]}}"); }
// Both arguments are JSON text: a severity brings its own quotes, and `line` may be `null` or a
// number. The flag sits in a list paired with the path "/", hence the three closing brackets after
// the flag's own braces.
std::string flag_with(const std::string& severity, const std::string& line) {
  return container_update(R"({"Flags":{"Modified":[["/",[{"id":")" + to_string(rid(3)) + R"(","severity":)" +
                          severity + R"(,"message":"m","source":{"script":")" + to_string(rid(4)) +
                          R"(","line":)" + line + "}}]]]}}");
}
// `level` goes in as spelled, so that forms such as `-1` and `1.0` reach the reader unchanged.
std::string meta_level(const std::string& level) {
  return batch_with(R"({"Properties":{"Modified":{"rid":")" + to_string(rid(5)) +
                    R"(","name":"p","description":null,"data_root":"data","analysis_root":null,"meta_level":)" +
                    level + "}}}");
}

TEST(UpdateRecordsReading, GraphsContainerUpdatesAssetsAndTheirFields) {
  const std::string node = text_of(zarp::testing::container("d", 3));
  const std::string stored = text_of(StoredProperties{rid(6), ContainerProperties::named("c"), {}});
  const std::string asset = text_of(asset_state(7, "a.csv"));
  const std::string absent = text_of(asset_state(7, "a.csv", "", FileResource::Absent));
  // The asset's text with `part` replaced by `by`.
  auto asset_with = [&](const std::string& part, const std::string& by) {
    std::string text = asset;
    const size_t at = text.find(part);
    // If the asset's written form no longer held `part`, the text would stay as it was and the
    // case would test an unchanged asset; this check reports that instead. Only the first
    // occurrence is replaced.
    EXPECT_NE(at, std::string::npos) << part << " in " << text;
    return at == std::string::npos ? text : text.replace(at, part.size(), by);
  };
  struct Case {
    std::string name;
    std::string text;
    std::string written;  // a part of the batch written back; empty: refused
  };
  const std::vector<Case> cases = {
      {"graph as [nodes, children]", graph("[[" + node + "],[[]]]"), R"("children":[[]])"},
      {"graph of one element", graph("[[" + node + "]]"), ""},
      {"graph of three elements", graph("[[" + node + "],[[]],1]"), ""},
      {"graph with a key more", graph(R"({"nodes":[)" + node + R"(],"children":[[]],"more":{"x":[1]}})"), R"("children":[[]])"},
      {"graph with nodes twice", graph(R"({"nodes":[)" + node + R"(],"nodes":[],"children":[[]]})"), ""},
      {"graph without children", graph(R"({"nodes":[)" + node + "]}"), ""},
      {"asset present", assets(asset), R"("fs_resource":"Present")"},
      {"asset absent", assets(absent), R"("fs_resource":"Absent")"},
      {"asset \"present\"", assets(asset_with(R"("Present")", R"("present")")), ""},
      {"asset without path", assets(asset_with(R"(,"path":"a.csv")", "")), ""},
      {"asset rid no UUID", assets(asset_with(to_string(rid(7)), "nope")), ""},
      {"properties removed, bare", container_update(R"({"Properties":"Removed"})"), R"({"Properties":"Removed"})"},
      {"properties removed, null", container_update(R"({"Properties":{"Removed":null}})"), R"({"Properties":"Removed"})"},
      {"properties modified, bare", container_update(R"({"Properties":"Modified"})"), ""},
      {"container update bare", container_update(R"("Properties")"), ""},
      {"flags corrupted", container_update(R"({"Flags":{"Corrupted":{"Io":"NotFound"}}})"),
       R"({"Flags":{"Corrupted":{"Io":"NotFound"}}})"},
      {"container update, second key", container_update(R"({"Properties":"Removed","Flags":"Removed"})"), ""},
      {"container update {}", container_update("{}"), ""},
      {"created ok", container_update(R"({"Properties":{"Created":{"Ok":)" + stored + "}}}"), R"({"Created":{"Ok":{"rid")"},
      {"created err", container_update(R"({"Properties":{"Created":{"Err":{"Io":"NotFound"}}}})"),
       R"({"Created":{"Err":{"Io":"NotFound"}}})"},
      {"created \"ok\"", container_update(R"({"Properties":{"Created":{"ok":)" + stored + "}}}"), ""},
      {"meta_level 65535", meta_level("65535"), R"("meta_level":65535)"},
      {"meta_level 65536", meta_level("65536"), ""},
      {"meta_level -1", meta_level("-1"), ""},
      {"meta_level 1.0", meta_level("1.0"), ""},
      {"line null", flag_with(R"("Info")", "null"), R"("script":")" + to_string(rid(4)) + R"("})"},
      {"line 0", flag_with(R"("Info")", "0"), R"("line":0)"},
      {"warning", flag_with(R"("Warning")", "1"), R"("severity":"Warning")"},
      {"error", flag_with(R"("Error")", "1"), R"("severity":"Error")"},
      {"info in lower case", flag_with(R"("info")", "1"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_update_batch(c.text);
    if (c.written.empty()) {
      // A refused case has no batch to write back, so the loop goes on to the next one.
      EXPECT_FALSE(read.ok()) << c.text;
      continue;
    }
    // Must be an ASSERT: `*read` below needs a value. A case wrongly refused therefore ends the
    // test, and the cases after it do not run.
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().text();
    const std::string written = write_update_batch(*read);
    // Only the named part is compared, so the rest of the written batch may change without failing
    // the case.
    EXPECT_NE(written.find(c.written), std::string::npos) << written;
  }
}

}  // namespace
}  // namespace zarp::resource_db::testing
