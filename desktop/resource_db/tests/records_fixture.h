// The fixture of the record and search tests: two projects with containers,
// properties, settings, assets and flags, made by the store's own operations
// on a fresh search database.
//
// Project "/p" (record 1) has the containers "/", "/a", "/a/b" and "/ab";
// project "/q" (record 2) has "/". Containers and assets are named by short
// keys ("a", "ab", "spectrum", ...) in the maps below.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "desktop/resource_db/src/server/store/records.h"
#include "desktop/resource_db/tests/store_fixture.h"

namespace zarp::resource_db {

// Builds the rows that the tests read and change, and keeps their ids at hand. Set-up inserts the
// bare project and container rows by SQL, then sends properties, settings, assets and flags
// through the store's create functions. The helpers find a container's record in one shared map,
// which therefore has to be filled first, and a flag on an asset needs that asset made before it.
// Fixed, numbered resource ids let the tests know every key in advance.
inline ResourceId numbered_rid(int n) {
  char text[40];
  // The text takes 36 characters and a terminator, within the 40. Zero padding gives the numbers
  // equal width, so the ids sort as text in numeric order: 24 before 25.
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return parse_resource_id(text).value();
}

class RecordsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Project 1 and container 1 are not inserted here: the rows below refer to them, so the base
    // set-up has to leave them in place.
    exec("INSERT INTO project (id, path) VALUES (2, '/q');"
         "INSERT INTO container (id, _project, name, path) VALUES (2, 1, 'a', '/a'), (3, 1, 'b', '/a/b'),"
         " (4, 1, 'ab', '/ab'), (5, 2, 'data', '/');");
    containers_ = {{"root", {Table::container, std::int64_t{1}}},
                   {"a", {Table::container, std::int64_t{2}}},
                   {"a/b", {Table::container, std::int64_t{3}}},
                   {"ab", {Table::container, std::int64_t{4}}},
                   {"q", {Table::container, std::int64_t{5}}}};

    properties("root", 10, "Survey", "Project", std::nullopt, {"survey"}, {});
    properties("a", 11, "Galaxies", "Sample", "Spectra of distant galaxies", {"astronomy", "spectra"},
               {{"telescope", MetadataValue::text("Hubble")}});
    properties("a/b", 12, "Caf\xC3\xA9 Noir", "Batch", "O'Brien's notes", {"night"},
               {{"run", MetadataValue::from_signed(42)}});
    properties("ab", 13, "Other things", std::nullopt, std::nullopt, {}, {});
    properties("q", 14, "Elsewhere", std::nullopt, std::nullopt, {}, {});
    for (const char* c : {"root", "a", "a/b", "ab", "q"})
      link(c, "settings",
           create_container_settings(*db_, project_of(c), containers_.at(c), container::Settings::create()).value());

    asset("spectrum", "a", 20, "Spectrum", "Table", std::nullopt, {"raw"},
          {{"instrument", MetadataValue::text("Spectrograph")}}, "spectrum.csv");
    // Quotes, backslashes, OR, NEAR and stars have a meaning in SQL or in FTS5 queries; here they
    // are plain content that must be stored as it stands.
    asset("noir", "a/b", 21, "Noir image", "Image", "a \"quoted\" path C:\\dir\\ OR NEAR(x) *star* 'it's'", {},
          {}, "images/noir.png");
    asset("zeta", "ab", 22, std::nullopt, std::nullopt, std::nullopt, {}, {}, "ab/zeta.txt");
    // Shares path and name with "spectrum" but lies in the other project, so a query that forgets
    // the project finds one too many.
    asset("far", "q", 23, "Spectrum", std::nullopt, std::nullopt, {}, {}, "spectrum.csv");
    // Two of equal content, the second with the smaller key.
    asset("twin1", "q", 25, "Twin", std::nullopt, std::nullopt, {}, {}, "t1");
    asset("twin2", "q", 24, "Twin", std::nullopt, std::nullopt, {}, {}, "t2");

    flag("a", "/", containers_.at("a"), 30);
    flag("a", "spectrum.csv", assets_.at("spectrum"), 31);
    flag("a/b", "images/noir.png", assets_.at("noir"), 32);
    flag("ab", "gone.txt", std::nullopt, 33);
  }

  // Any key but "q" counts as project 1, also one that is in no map.
  RecordId project_of(const std::string& container) const {
    return {Table::project, std::int64_t{container == "q" ? 2 : 1}};
  }

  // Creating the record and linking it are two steps: the container row points to its properties
  // by a column of its own, which link() fills.
  void properties(const std::string& c, int rid, std::string name, std::optional<std::string> kind,
                  std::optional<std::string> description, std::vector<std::string> tags, Metadata metadata) {
    ContainerProperties p{std::move(name), std::move(kind), std::move(description), std::move(tags),
                          std::move(metadata)};
    rids_[c] = numbered_rid(rid);
    link(c, "properties",
         create_container_properties(*db_, project_of(c), containers_.at(c), rids_[c], p).value());
  }

  // Use each key once: a repeat would replace the id in rids_, while emplace keeps the older
  // record in assets_.
  void asset(const std::string& key, const std::string& c, int rid, std::optional<std::string> name,
             std::optional<std::string> kind, std::optional<std::string> description, std::vector<std::string> tags,
             Metadata metadata, std::string path) {
    state::Asset a;
    a.inner = Asset::create(path);
    a.inner.rid = numbered_rid(rid);
    a.inner.properties.name = std::move(name);
    a.inner.properties.kind = std::move(kind);
    a.inner.properties.description = std::move(description);
    a.inner.properties.tags = std::move(tags);
    a.inner.properties.metadata = std::move(metadata);
    rids_[key] = a.inner.rid;
    assets_.emplace(key, create_asset(*db_, project_of(c), containers_.at(c), a).value());
  }

  void flag(const std::string& c, std::string path, std::optional<RecordId> resource, int rid) {
    Flag f = Flag::create(Severity::Warning, "look at " + path);
    f.id = numbered_rid(rid);
    create_flag(*db_, project_of(c), containers_.at(c), path, resource, f).value();
  }

  // Integer keys go into the SQL bare and text keys in single quotes. Nothing is escaped, so a
  // text key must hold no quote, as is true of resource ids.
  void link(const std::string& c, const std::string& field, const RecordId& record) {
    const auto* key = std::get_if<std::int64_t>(&record.key);
    const std::string value = key ? std::to_string(*key) : "'" + std::get<std::string>(record.key) + "'";
    exec("UPDATE container SET " + field + " = " + value + " WHERE id = " +
         std::to_string(std::get<std::int64_t>(containers_.at(c).key)));
  }

  // The number of rows of `table` that `where` selects.
  int count(const std::string& table, const std::string& where = "1") {
    // one() gives a number as bare digits, which stoi can read; a text would come in double quotes
    // and make it throw.
    return std::stoi(one("SELECT count(*) FROM " + table + " WHERE " + where));
  }

  std::map<std::string, RecordId> containers_;
  std::map<std::string, RecordId> assets_;
  // Holds container and asset ids under one set of keys, so an asset must not take a container's
  // key.
  std::map<std::string, ResourceId> rids_;
};

}  // namespace zarp::resource_db
