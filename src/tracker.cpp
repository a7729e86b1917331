// Placeholder until the counter lands.
