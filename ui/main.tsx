import "./styles/index.css";
import { bootstrap } from "./views/bootstrap";

bootstrap();
