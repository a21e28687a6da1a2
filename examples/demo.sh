#!/bin/sh
# Placeholder until the tool exists.
echo "srvlist demo: not built yet"
