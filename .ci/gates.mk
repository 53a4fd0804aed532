# The gates of .ci/run and what each needs first.  make runs as many side
# by side as it has jobs, and the builds inside them share its job server
# (the recipes start with +): the machine's cores are shared by all, never
# each gate's count of them at once.  The slow ones come first.
SHELL := /bin/bash
GATES := arm64 package cross-packages asan dev-build dev-tests valgrind tidy fuzz \
         plain-gcc plain-clang release
.PHONY: all $(GATES)
all: $(GATES)
dev-tests valgrind: dev-build
$(GATES):
	+@.ci/gate $@
