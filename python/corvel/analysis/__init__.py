"""Factor testing: preprocessing, analysis steps, results and charts."""
