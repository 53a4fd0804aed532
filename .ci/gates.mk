# The gates of .ci/run and what each needs first.  make runs as many side
# by side as it has jobs, and the builds inside them share its job server
# (the recipes start with +): the machine's cores are shared by all, never
# each gate's count of them at once.  The slow ones come first.  make
# starts a gate whose prerequisite was still running only after the later
# ones, so the normal build and its tests are one gate (on two cores its
# tests would otherwise come last).
SHELL := /bin/bash
GATES := arm64 dev package asan cross-packages tidy fuzz plain-gcc plain-clang release \
         valgrind
.PHONY: all $(GATES)
all: $(GATES)
valgrind: dev
$(GATES):
	+@.ci/gate $@
