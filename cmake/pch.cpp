// Translation unit for the precompiled-header targets.
