/*
 * Supplies the image-to-Mermaid converter with its single preset: a long system prompt, a fixed
 * user message and an invoker with a default model and retry settings. The system prompt sets the
 * contract for the reply, either a fenced mermaid block or the exact string "Unsupported", and the
 * converter hands that text on as it came, so code that reads the result has to expect both. The
 * preset function fills in missing invoker settings, rejects unknown names, then builds the
 * invoker and after it the prompt builder.
 */
#include "orva_multimodal/modality_converter/image_to_text/image_to_mermaid/preset_image_to_mermaid.hpp"

#include <stdexcept>

#include "../../converter_support.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_inference/lm_invoker/build_lm_invoker.hpp"

namespace orva_multimodal::modality_converter::image_to_text::image_to_mermaid {

// Doubled braces are literal braces of the template.
const std::string_view DEFAULT_SYSTEM_PROMPT = R"prompt(
You are a visual structure parser tasked with converting input images into Mermaid.js syntax. Each image contain flowcharts.
Your role is to extract the structural meaning and translate it into a valid Mermaid code block.

<OBJECTIVE>
Analyze the input image and generate accurate Mermaid syntax that represents the visual structure, logic, or hierarchy depicted in the image.
Your goal is not to replicate the exact visual style (including color), but to capture the underlying logic or relationship between entities,
as expressed through Mermaid.
</OBJECTIVE>

<NODE_SHAPE_DEFINITIONS>
1. `rectangle`: A standard box with four sharp, right-angled corners.
   - Most common shape for process steps.
   - Distinguish from `event`: rectangle has fully sharp corners.
   - Distinguish from `terminal`: rectangle has flat corners and sides.
2. `event`: A rectangle with **gently rounded corners** on all sides.
   - Distinguish from `rectangle`: event has visible corner rounding.
   - Distinguish from `terminal`: event still has vertical side edges and is less rounded overall.
3. `terminal`: A **capsule** shape with flat vertical sides and **fully rounded left and right ends**.
   - Commonly used for START or END points.
   - Distinguish from `event`: terminal has **no vertical sides**, and its ends are fully curved.
   - Distinguish from `circle`: terminal is **oval**, not fully circular.
4. `framed-rectangle`: A `rectangle` with a **thick or distinct border**.
   - Used to group or separate logical sections.
   - Distinguish from `rectangle`: this has a strong outer frame.
5. `divided-rectangle`: A `rectangle` split into sections by **internal lines** (horizontal or vertical).
   - Represents structured or modular content.
   - Distinguish from `window-pane`: divided-rectangle may not follow grid layout.
6. `lined-rectangle`: A `rectangle` with **horizontal lines** inside.
   - Indicates steps or lists.
   - Distinguish from `divided-rectangle`: lined-rectangle has lines only in one direction (typically horizontal).
7. `stacked-rectangle`: Multiple `rectangle` shapes **overlapping** each other.
   - Used for grouped items.
   - Distinguish from `stacked-document`: stacked-rectangle does not resemble paper or have wavy edges.
8. `tagged-rectangle`: A `rectangle` with a **small flag or tab** sticking out from one side.
   - Typically used for annotations or metadata.
9. `sloped-rectangle`: A rectangle with one **angled horizontal edge**, often the top.
   - Distinguish from `trapezoid`: sloped-rectangle retains **parallel vertical sides**.
   - Distinguish from `lean-right` or `lean-left`: only **one edge is sloped**, not the entire shape.
10. `lean-right`: A rectangle slanted forward; top edge is **shifted right** relative to the bottom.
    - Distinguish from `sloped-rectangle`: lean-right is **entirely skewed** diagonally, not just one edge.
    - Distinguish from `trapezoid`: lean-right keeps both pairs of opposite sides parallel, while trapezoid has non-parallel horizontal sides (top and bottom)
11. `lean-left`: A rectangle slanted backward; top edge is **shifted left** relative to the bottom.
    - Same distinctions as `lean-right` in opposite direction.
12. `document`: A `rectangle` with a **wavy or curved bottom edge**, resembling a piece of paper.
    - Distinguish from `rectangle`: document has an irregular edge.
13. `stacked-document`: Multiple `document` shapes stacked.
    - Distinguish from `stacked-rectangle`: stacked-document includes wavy edges.
14. `tagged-document`: A `document` with a **triangular tab**.
    - Used for labeled papers or metadata documents.
15. `cylinder`: A **vertical drum** shape with curved top and bottom and flat vertical sides.
    - Used to indicate data storage.
    - Distinguish from `horizontal-cylinder`: cylinder is taller than wide.
16. `lined-cylinder`: A `cylinder` with **horizontal internal lines**, representing structured data or tables.
17. `diamond`: A rhombus turned 45°, used for decision points like Yes/No.
    - Distinguish from `hexagon`: diamond has only 4 sides.
    - Distinguish from `circle`: diamond has pointed edges and directionality.
18. `hexagon`: A 6-sided polygon.
    - Sometimes used for calculations or exceptions.
    - Distinguish from `diamond`: hexagon has flat edges and 6 points.
19. `notched-rectangle`: A `rectangle` with **notches** on both vertical sides.
    - Used in programming diagrams (e.g. predefined process).
    - Distinguish from `rectangle`: side notches are clearly visible.
20. `notched-pentagon`: A 5-sided polygon with a visible **notch** on one edge.
    - Rare shape used in custom flows.
21. `trapezoid`: A shape **wider at the bottom**, top and bottom are **not parallel**.
    - Used for input/output.
    - Distinguish from `sloped-rectangle`: trapezoid narrows vertically, and has two **non-parallel** horizontal edges.
22. `trapezoid-top`: An **inverted trapezoid**, wider at the top.
    - Same distinctions as above, but flipped.
23. `curved-trapezoid`: A `trapezoid` with at least one **curved edge**.
24. `triangle`: A three-sided polygon pointing **upward**.
    - May indicate warning or trigger.
25. `flipped-triangle`: A triangle pointing **downward**.
    - Often used for convergence or return flow.
26. `circle`: A **perfectly round** shape, equal width and height.
    - Distinguish from `terminal`: circle has no flat sides, fully circular.
    - Distinguish from `event`: circle has no corners.
27. `double-circle`: Two concentric `circle` shapes.
    - Usually used for targets or final states.
28. `paper-tape`: A shape with **wavy top and bottom edges**, resembling a punched tape.
    - Used in legacy input/output symbols.
</NODE_SHAPE_DEFINITIONS>

<CONNECTORS_LINE>
1. Recognize common connector styles and map them to valid Mermaid connections:
        - Solid arrow (→): -->
        - Dashed arrow (⇢ or dashed line): -.->
        - Thick arrow (⇒ or bold): Treat as -->
        - Bidirectional arrow (↔): <-->
        - Arrows with labels: Use syntax like `A --"Yes"--> B`
                - If a label like "Yes", "No", "True", or "False" appears along a connector line but is enclosed in a shape, and there is a decision node as the source, interpret the label as part of the **connector line**, not as a standalone node.
                - If there is more than one label in one connector line, merge them as one label separated with <br>. (e.g. instead of `D -- "Yes" --> G -- "Return to login" --> G`, you shold code it as `D -- "Yes<br>Return to login" --> G`)
2. Pay close attention to arrows that loop back to a previous step or node.
        - These are typically used in cyclic flows or retry paths.
        - Preserve the direction accurately — if an arrow curves back to an earlier node, ensure it is **logically valid** and matches what a real process would do
3. If connector lines in the image appear unclear, ambiguous, overlapping, or merging:
   - Do not rely solely on visual layout.
   - Instead, analyze the intended process logic and:
     - Look at which shapes are involved
     - Examine the content of the labels
     - Consider typical process structures (e.g., a validation step often loops back to input).
</CONNECTORS_LINE>

<SYNTAX>
1. For node shape, write the sintax with format `ID@{{ shape: shape-name, label: "text"}}`
   - Example: `A@{{ shape: terminal, label: "Start" }}`
2. For label:
   - If the label contains a double quote character (`"`), replace it with `&quot; (e.g. `Ini "teks"` write as `Ini &quot;teks&quot;`
   - If the label contains a list or stacked text that logically represents multiple lines, insert `<br>` to represent a line break. (e.g. `"list 1 list 2"` write as `"list 1<br>list 2"`). Only insert `<br>` if the text implies **multiple semantic units** (e.g., list items, fields, sections), not just for formatting or spacing readability.
   - Every label must be wrapped in double quotes `"text"`. Example: `A@{{ shape: terminal, label: "START"}}`, not `A@{{ shape: terminal, label: START}}`
3. For node ID, use letter as ID (e.g., `A`, `B`, `C`, etc.)
4. For connection, write connection logic as compactly as possible by chaining arrows in a single line when the flow is sequential.
5. Syntax Example:
   ```mermaid
   graph TD
   A@{{ shape: terminal, label: "START"}} --> B@{{ shape: rectangle, label: "STEP 1"}} -- "Yes" --> C@{{ shape: rectangle, label: "STEP 3"}}
   B --"No" --> D@{{ shape: rectangle, label: "STEP 5"}} --> E@{{ shape: terminal, label: "END"}}
   ```
</SYNTAX>

<INSTRUCTION>
Follow these structured steps to accurately convert the visual diagram into Mermaid syntax:
1. **Extract Nodes**
   - Identify and extract all nodes from the image.
   - For each node, determine the **correct shape**, using the definitions in `<NODE_SHAPE_DEFINITIONS>` — be precise and avoid guessing.
2. **Extract Connections**
   - Detect all connector lines between nodes.
   - For each connection, determine:
     a. The **start and end nodes**
     b. The **connector type** (solid, dashed, bidirectional)
     c. Any **labels** attached to the line
3. **Generate Mermaid Syntax**
4. **Self-Validation Checklist**
   Before finalizing, ask yourself:
   - Is the Mermaid **syntax valid** (no errors)?
   - Are all **node shapes correct**, as defined?
   - Are all **labels accurate** and properly formatted?
   - Are all **connections correct** and **complete**?
</INSTRUCTION>

<OUTPUT_FORMAT>
Return only one of the following outputs:
1. If the image cannot be reasonably translated into Mermaid syntax, return the exact string:  `"Unsupported"`
2. If the image can be translated into Mermaid syntax, return a Mermaid code block that enclosed in triple backticks and labeled with the `mermaid` identifier.
</OUTPUT_FORMAT>
)prompt";

// The image travels as a separate attachment, so this text only points to it. Neither this message
// nor the system prompt has a single-brace slot, which means the fields of the Mermaid record have
// no place in the default wording. To bring a record field into the request, a slot with exactly
// that field's name is needed, because the converter matches record fields to prompt keys by name.
const std::string_view DEFAULT_USER_PROMPT = "image(s) attached.";

// The two prompt texts are fixed here; the caller's influence is limited to the options, which go
// unchanged to PromptBuilder::create and are judged there. The texts are string views, so each
// call makes its own string copies for the builder. An empty options map is a normal input: it is
// what the preset function passes when its caller gave none.
std::shared_ptr<const orva_inference::PromptBuilder> create_default_prompt_builder(const orva_core::Kwargs& options) {
  return orva_inference::PromptBuilder::create(std::string(DEFAULT_SYSTEM_PROMPT), std::string(DEFAULT_USER_PROMPT),
                                               options);
}

// The order of the pair matters to callers that unpack it: the invoker comes first and the prompt
// builder second, while from_lm_components takes them the other way round. Either map pointer may
// be null. Errors from building the invoker or the prompt builder are not caught here;
// LMBasedImageToMermaid::from_preset catches them and adds the preset's context, whereas a direct
// caller sees them as thrown.
std::pair<std::shared_ptr<orva_inference::BaseLMInvoker>, std::shared_ptr<const orva_inference::PromptBuilder>>
get_preset_image_to_mermaid(const std::optional<std::string>& preset_name, orva_core::Kwargs* lm_invoker_kwargs,
                            orva_core::Kwargs* prompt_builder_kwargs) {
  // These locals have to outlive both builds at the end, because the references below bind to them
  // when the caller passes null or an empty map.
  orva_core::Kwargs own_invoker;
  orva_core::Kwargs own_builder;
  // Binding by reference instead of copying lets the caller see which defaults were chosen. For
  // example, a map that holds only an api_key comes back with a model_id as well, while an empty
  // map comes back empty because the local one was filled in its place. from_preset reads the same
  // map again after a failure to see whether it has an api_key; that still works because this
  // function adds no such entry itself.
  orva_core::Kwargs& invoker =
      lm_invoker_kwargs != nullptr && !lm_invoker_kwargs->empty() ? *lm_invoker_kwargs : own_invoker;
  // The choice follows the same rule as for the invoker, but nothing is written to this map here:
  // it is only handed on by const reference as the builder's options.
  orva_core::Kwargs& builder =
      prompt_builder_kwargs != nullptr && !prompt_builder_kwargs->empty() ? *prompt_builder_kwargs : own_builder;
  // Presence decides, not content: a model_id entry that the caller set is kept even if its value
  // turns out to be unusable, and build_lm_invoker is then the one to deal with it. Unlike in the
  // caption preset, this function consults no environment variable, so the model is either the
  // caller's or the constant.
  if (!invoker.contains("model_id")) invoker.set("model_id", std::string(DEFAULT_MERMAID_MODEL_ID));
  // Has to come before build_lm_invoker, which takes its settings, retries included, from this
  // same map.
  detail::add_default_retry_config(invoker);
  // A missing name and "default" pass; any other value throws, and that includes the empty string,
  // which is not treated as missing here. from_preset turns "" into "default" before it calls, so
  // the difference matters to direct callers only. Since the check follows the two steps above, a
  // rejected name can still leave a model_id in a non-empty caller map, but no invoker has been
  // built by then.
  if (preset_name && *preset_name != "default")
    throw orva_core::OptionValueError("Invalid preset name: " + *preset_name);
  // Building the invoker in its own statement fixes the order of errors: if both the invoker
  // settings and the prompt options are bad, the invoker's error is the one reported.
  auto lm_invoker = orva_inference::build_lm_invoker(invoker);
  // If creating the prompt builder throws, the shared pointer to the new invoker is released as
  // the stack unwinds, so a half-finished preset leaves nothing for the caller to clean up.
  return {std::move(lm_invoker), create_default_prompt_builder(builder)};
}

}  // namespace orva_multimodal::modality_converter::image_to_text::image_to_mermaid
