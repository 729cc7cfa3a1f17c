// The precompiled headers' own targets need a source; it holds nothing.
