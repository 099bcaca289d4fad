#!/usr/bin/env bash
# Builds the module and runs its whole test suite.
set -euo pipefail
cd "$(dirname "$0")/ProcessPool"
command -v g++ >/dev/null && command -v make >/dev/null || {
    apt-get update -qq && apt-get install -y -qq g++ make perl >/dev/null; }
perl Makefile.PL >/dev/null
make >/dev/null
# EXTENDED_TESTING: the tests that start daemons of their own (an sshd on
# 127.0.0.1 for ppmap across hosts), which a CPAN install's make test skips
EXTENDED_TESTING=1 make test
