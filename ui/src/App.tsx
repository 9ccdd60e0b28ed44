import { ApplicationFrame } from "./frame/ApplicationFrame";

export function App() {
  return <ApplicationFrame />;
}
