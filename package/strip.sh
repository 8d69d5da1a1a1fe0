#!/bin/sh
# The strip command of the Debian package build (CMAKE_STRIP): strips the
# symbols and, as dh_strip does, the .comment and .note sections.
exec strip --remove-section=.comment --remove-section=.note "$@"
