/*
 * Compiles the JSON codec of application-file changes. The three nested unions get their codecs
 * first, since the outer union's codec reads and writes through them.
 */
#include "local/project_daemon/src/state/update_codecs.h"

namespace zarp::json {

template <>
struct Codec<update::UserManifest> : TaggedUnionCodec<update::UserManifest> {};
template <>
struct Codec<update::ProjectManifest> : TaggedUnionCodec<update::ProjectManifest> {};
template <>
struct Codec<update::LocalConfig> : TaggedUnionCodec<update::LocalConfig> {};

ZARP_JSON_DEFINE_CODEC(TaggedUnionCodec<update::App>, update::App)

}  // namespace zarp::json
