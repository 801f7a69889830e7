#!/bin/sh
# no_automation.sh TEST_BUILD PRODUCT...
# The test build must reference WebKit's automation (so the check can see it at all); no
# product file may.
set -eu
marks='webkit_web_context_set_automation_allowed|webkit_automation_session_set_application_info|create-web-view'
test_build=$1
shift
if ! { nm "$test_build" 2>/dev/null; strings "$test_build"; } | grep -Eq "$marks"; then
  echo "the test build $test_build shows no automation code: the check sees nothing"
  exit 1
fi
for f in "$@"; do
  if { nm "$f" 2>/dev/null; nm -D "$f" 2>/dev/null; strings "$f"; } | grep -Eq "$marks"; then
    echo "automation code found in $f:"
    { nm "$f" 2>/dev/null; nm -D "$f" 2>/dev/null; strings "$f"; } | grep -E "$marks" | head
    exit 1
  fi
  echo "no automation in $f"
done
