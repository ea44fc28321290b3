// Placeholder until the fixtures land; delete when adding real sources.
