// Anchor source of the precompiled-header target.
