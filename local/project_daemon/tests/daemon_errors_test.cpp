/*
 * Pins the exact text of the daemon's error values, written in the style of Rust's Debug output.
 * Nested errors print from the outside in, each describe adding its case name around the text of
 * its payload. The last test follows such a text into the exception raised for an unhandled case.
 */
#include "local/project_daemon/src/state/daemon_errors.h"

#include <gtest/gtest.h>

#include "local/project_daemon/src/state/node_graph.h"

namespace zarp {
namespace {

TEST(DaemonErrors, PrintInTheDebugForm) {
  using E = DaemonError;
  struct Case {
    DaemonError error;
    const char* text;
  };
  // Plain strings are quoted and escaped, as in ZMQ and Deserialize. Core's payload is already
  // printed text, so it goes in as it stands; quoting it again would double the escapes.
  const Case cases[] = {
      {E{E::ContextDoesNotExist{}}, "ContextDoesNotExist"},
      {E{E::ZMQ{"Address in use"}}, "ZMQ(\"Address in use\")"},
      {E{E::SocketDoesNotExist{SocketKind{}}}, "SocketDoesNotExist(REP)"},
      {E{E::Core{ErrorText{"Resource(DoesNotExist(\"x\"))"}}}, "Core(Resource(DoesNotExist(\"x\")))"},
      {E{E::OutOfSync{}}, "OutOfSync"},
      {E{E::IoSerde{IoSerde::io(ErrorKind::NotFound)}}, "IoSerde(Io(NotFound))"},
      {E{E::Deserialize{"say \"hi\"", "bad\\"}}, "Deserialize { message: \"say \\\"hi\\\"\", error: \"bad\\\\\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.error), c.text);

  EXPECT_EQ(describe(StateActionError::DoesNotExist), "DoesNotExist");
  EXPECT_EQ(describe(StateActionError::InvalidTransition), "InvalidTransition");
  EXPECT_EQ(graph::describe(graph::InvalidPath{}), "InvalidPath");
  EXPECT_EQ(graph::describe(graph::MoveError::ParentNotFound), "ParentNotFound");
}

TEST(DaemonErrors, GraphFolderErrorsPrintTheirPayloads) {
  // Only the kind of the IoError is printed: its message "denied" does not appear in the expected
  // text, and the absent parts show as None.
  local::ContainerSaveError save{local::ContainerSaveError::SaveFiles{
      std::nullopt, local::IoError{ErrorKind::PermissionDenied, "denied"}, std::nullopt}};
  EXPECT_EQ(describe(GraphFolderError{GraphFolderError::CreateContainer{save}}),
            "CreateContainer(SaveFiles { properties: None, assets: Some(PermissionDenied), settings: None })");
  ContainerPropertiesAssets reassign{LoadOrSaveError{LoadOrSaveError::Load{IoSerde::serde("eof")}}, std::nullopt};
  EXPECT_EQ(describe(GraphFolderError{GraphFolderError::Reassign{reassign}}),
            "Reassign(ContainerPropertiesAssets { properties: Some(Load(Serde(\"eof\"))), assets: None })");
}

TEST(DaemonErrors, UnhandledCasesReportTheErrorText) {
  try {
    // Must throw; FAIL catches the case where it returns.
    not_handled(describe(DaemonError{DaemonError::OutOfSync{}}));
    FAIL();
  } catch (const BrokenInvariant& e) {
    EXPECT_EQ(e.report(), "not yet implemented: OutOfSync");
  }
}

}  // namespace
}  // namespace zarp
