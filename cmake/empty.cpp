// The shared library is made of the internal archive; this unit only gives the target a source.
