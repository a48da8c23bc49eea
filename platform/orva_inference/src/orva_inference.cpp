namespace orva_inference {}
