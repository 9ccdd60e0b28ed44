// Set up once for every test file. Component tests render whole views, which is slow on a loaded
// machine: a wait gives up after ten seconds rather than one, so a slow render is not mistaken for a
// missing state.
import { configure } from "@testing-library/dom";

configure({ asyncUtilTimeout: 10_000 });
