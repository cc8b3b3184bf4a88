"""Rules over the model's data: Datalog rules, requirements and procedural writes."""
